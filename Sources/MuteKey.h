// The mute key: mutes and unmutes one device, its chosen one or the current default, and shows
// whether it is muted (state 1) or not (state 0).
#pragma once

#include <optional>
#include <string>

#include "ButtonSettings.h"
#include "KeyKind.h"

const KeyKind& MuteKey();

// The device the key acts on now: the chosen device (after matching), else the current default of
// the key's direction and role; "" when there is neither.
std::string MuteTargetID(const ButtonSettings& settings);

// The device whose mute (and volume) the key follows, given the default ("": ask the audio layer).
std::string MuteWatchTarget(const ButtonSettings& settings, const std::string& defaultDeviceID);

// Whether the key follows the current default rather than a chosen device.
bool MuteFollowsDefault(const ButtonSettings& settings);

// The key's state for the device: 1 while muted; 0 otherwise, also when its mute cannot be read.
int MuteStateOf(const std::string& id);

// Flips the device's mute and returns whether it is muted now; nothing when the device is not
// connected or has no mute control, and then nothing changed. Throws device_error when the audio
// service fails the read or the change.
std::optional<bool> FlipMute(const std::string& id);

// A press of a key that mutes: flips the mute of the device the key acts on and answers with the
// new state; the alert when the device is not connected or has no mute, the alert and a log line
// when the service fails the change.
void FlipMuteForKey(const ButtonSettings& settings, KeyAnswer& answer);
