// The settings of one key as the host stores them: direction and role of the default the key shows
// and sets, its one or two saved devices, and how those are matched to the devices present now.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AudioDevices.h"

enum class DeviceMatchStrategy {
  ID = 0,
  // A saved device that is not connected is replaced by the first present device of its direction
  // with the same interface and endpoint names.
  Fuzzy = 1,
};

void to_json(nlohmann::json& j, const DeviceMatchStrategy& strategy);
void from_json(const nlohmann::json& j, DeviceMatchStrategy& strategy);

struct ButtonSettings {
  // A new key, whose settings are empty, is an output key.
  Halvane::Audio::AudioDeviceDirection direction = Halvane::Audio::AudioDeviceDirection::Output;
  Halvane::Audio::AudioDeviceRole role = Halvane::Audio::AudioDeviceRole::Default;
  // A device not read from a device object takes the settings' direction (so it is looked up in
  // the right list) and the state DeviceNotPresent (it was never seen present).
  Halvane::Audio::AudioDeviceInfo primary{{}, {}, {}, {}, Halvane::Audio::AudioDeviceDirection::Output,
                                          Halvane::Audio::AudioDeviceState::DeviceNotPresent};
  Halvane::Audio::AudioDeviceInfo secondary{{}, {}, {}, {}, Halvane::Audio::AudioDeviceDirection::Output,
                                            Halvane::Audio::AudioDeviceState::DeviceNotPresent};
  // A cycle key's devices, in the order it steps through them; each is stored like `primary`.
  std::vector<Halvane::Audio::AudioDeviceInfo> devices;
  // The positions in the stored list (from 0) of the entries that name no device (not an ID, not a
  // device object), which are left out.
  std::vector<std::size_t> skippedDevices;
  DeviceMatchStrategy matchStrategy = DeviceMatchStrategy::ID;
  // Whether the key's title shows its device's name.
  bool showDeviceName = true;
  // A volume key's step in percent, as stored; nothing when none is (its kind has a default).
  std::optional<double> step;

  // The ID to use right now for each saved device; asks the audio layer under Fuzzy matching.
  std::string VolatilePrimaryID() const;
  std::string VolatileSecondaryID() const;
  std::string VolatileID(const Halvane::Audio::AudioDeviceInfo& device) const;
};

void to_json(nlohmann::json& j, const ButtonSettings& settings);
// Without "direction" nothing is read; only false turns "showDeviceName" off; "devices" other than
// an array reads as no devices, and an entry of it that names no device is skipped and its position kept;
// "step" other than a number reads as none. A
// malformed "primary" or "secondary" throws the JSON library's error, possibly after earlier
// members were set: read into a fresh record and keep it only on success.
void from_json(const nlohmann::json& j, ButtonSettings& settings);
