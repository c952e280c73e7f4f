// The device ID, the layer's one handle on an endpoint: "output" or "input", "/", then the
// platform's UID of the device. Every backend makes and reads IDs with these functions, so every
// backend reads a malformed ID the same way.
#pragma once

#include <string>

#include "AudioDevices.h"

namespace Halvane::Audio {

// "input/UID" for Input, "output/UID" for every other direction.
std::string MakeDeviceID(AudioDeviceDirection direction, const std::string& uid);

struct DeviceIDParts {
  AudioDeviceDirection direction;
  std::string uid;
};

// Splits at the first "/". The direction is Input only when the text before it is exactly "input"
// (case-sensitive), Output for anything else ("Input", "output", "", ...). The UID is the text after
// the first "/", further "/" included; an ID without "/" is all UID ("input" alone is Input).
DeviceIDParts SplitDeviceID(const std::string& id);

// The direction an ID names, by the rule of SplitDeviceID.
AudioDeviceDirection DeviceIDDirection(const std::string& id);

}  // namespace Halvane::Audio
