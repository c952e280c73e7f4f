// The volume key: turns the volume of one device, its chosen one or the current default (as the
// mute key picks it), up and down: on a dial by its detents, on a key by a press. A dial's push and
// a touch of its strip mute and unmute the device. State 1 while the device is muted, 0 otherwise;
// a key's title and a dial's strip show the volume.
#pragma once

#include <optional>
#include <string>

#include "ButtonSettings.h"
#include "KeyKind.h"

const KeyKind& VolumeKey();

// The step in percent: the stored one (up to 100 either way; on a dial only its size counts, the
// turn says which way), else 2 on a dial and 5 on a key.
double VolumeStep(const ButtonSettings& settings, bool dial);

// The volume (0 to 1) a change of `percent` takes `from` to, clamped to 0 to 1; nothing when it
// stays where it is. A volume above full (a boost made elsewhere) is never raised, nor lowered by a
// change up; a change down starts from full.
std::optional<float> SteppedVolume(float from, double percent);

// The volume as the key and the strip show it: whole percent, "42 %".
std::string VolumeText(float volume);
