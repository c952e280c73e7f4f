/*
 * Turns the audio enums and the device record into JSON and back. The enums travel as fixed
 * lowercase words, and each word written here reads back as the same value. Unknown input is
 * handled differently by type: direction and role fall back to a fixed value, while state leaves
 * its target alone. The record's conversions reuse those for direction and state.
 */
#include "audio_json.h"

#include <string>

namespace Halvane::Audio {

void to_json(nlohmann::json& j, const AudioDeviceDirection& direction) {
  switch (direction) {
    case AudioDeviceDirection::Output:
      j = "output";
      break;
    case AudioDeviceDirection::Input:
      j = "input";
      break;
  }
}

// Anything but "output" gives Input, including null or a number: comparing a JSON value of another
// type with a string is merely false and doesn't throw.
void from_json(const nlohmann::json& j, AudioDeviceDirection& direction) {
  direction = j == "output" ? AudioDeviceDirection::Output : AudioDeviceDirection::Input;
}

void to_json(nlohmann::json& j, const AudioDeviceRole& role) {
  switch (role) {
    case AudioDeviceRole::Default:
      j = "default";
      break;
    case AudioDeviceRole::Communication:
      j = "communication";
      break;
  }
}

// The fallback here is Default, so only the exact word "communication" selects the other role.
void from_json(const nlohmann::json& j, AudioDeviceRole& role) {
  role = j == "communication" ? AudioDeviceRole::Communication : AudioDeviceRole::Default;
}

void to_json(nlohmann::json& j, const AudioDeviceState& state) {
  switch (state) {
    case AudioDeviceState::Connected:
      j = "connected";
      break;
    case AudioDeviceState::DeviceNotPresent:
      j = "device_not_present";
      break;
    case AudioDeviceState::DeviceDisabled:
      j = "device_disabled";
      break;
    case AudioDeviceState::DevicePresentNoConnection:
      j = "device_present_no_connection";
      break;
  }
}

// There is no final else: an unknown word leaves state as the caller set it, so callers must
// initialize it first.
void from_json(const nlohmann::json& j, AudioDeviceState& state) {
  if (j == "connected") {
    state = AudioDeviceState::Connected;
  } else if (j == "device_not_present") {
    state = AudioDeviceState::DeviceNotPresent;
  } else if (j == "device_disabled") {
    state = AudioDeviceState::DeviceDisabled;
  } else if (j == "device_present_no_connection") {
    state = AudioDeviceState::DevicePresentNoConnection;
  }
}

void to_json(nlohmann::json& j, const AudioDeviceInfo& info) {
  nlohmann::json direction;
  to_json(direction, info.direction);
  nlohmann::json state;
  to_json(state, info.state);
  // Each inner list is a pair starting with a string, which makes the library build an object and
  // not an array.
  j = nlohmann::json{{"id", info.id},
                     {"interfaceName", info.interfaceName},
                     {"endpointName", info.endpointName},
                     {"displayName", info.displayName},
                     {"direction", std::move(direction)},
                     {"state", std::move(state)}};
}

void from_json(const nlohmann::json& j, AudioDeviceInfo& info) {
  // Everything that can throw runs against locals first; at() throws on a missing member and get()
  // on a non-string.
  auto id = j.at("id").get<std::string>();
  auto interfaceName = j.at("interfaceName").get<std::string>();
  auto endpointName = j.at("endpointName").get<std::string>();
  auto displayName = j.at("displayName").get<std::string>();
  AudioDeviceDirection direction = AudioDeviceDirection::Output;
  from_json(j.at("direction"), direction);
  // A state string that names no state reads as connected.
  AudioDeviceState state = AudioDeviceState::Connected;
  from_json(j.at("state"), state);
  // From here on there are only moves and enum assignments, so a failed read can't leave info half
  // changed.
  info.id = std::move(id);
  info.interfaceName = std::move(interfaceName);
  info.endpointName = std::move(endpointName);
  info.displayName = std::move(displayName);
  info.direction = direction;
  info.state = state;
}

}  // namespace Halvane::Audio
