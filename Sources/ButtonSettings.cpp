#include "ButtonSettings.h"

#include <cmath>
#include <cstdint>

#include "audio_json.h"

using namespace Halvane::Audio;

namespace {

std::string GetVolatileID(const AudioDeviceInfo& device, DeviceMatchStrategy strategy) {
  if (device.id.empty()) {
    return {};
  }
  if (strategy == DeviceMatchStrategy::ID) {
    return device.id;
  }
  if (GetAudioDeviceState(device.id) == AudioDeviceState::Connected) {
    return device.id;
  }
  // Gone or unplugged: the same physical endpoint may be back under another ID.
  for (const auto& [id, candidate] : GetAudioDeviceList(device.direction)) {
    if (candidate.interfaceName == device.interfaceName && candidate.endpointName == device.endpointName) {
      return id;
    }
  }
  return device.id;
}

// A device is stored either as a whole device object or as its ID alone. A record that gets no
// direction and state from the settings takes the key's direction, which names the list it is
// completed and matched from.
void ReadDevice(const nlohmann::json* value, AudioDeviceDirection direction, AudioDeviceInfo& device) {
  if (value != nullptr && !value->is_string()) {
    from_json(*value, device);
    return;
  }
  if (value != nullptr) {
    device.id = value->get<std::string>();
  }
  device.direction = direction;
  device.state = AudioDeviceState::DeviceNotPresent;
}

void ReadDevice(const nlohmann::json& j, const char* key, AudioDeviceDirection direction,
                AudioDeviceInfo& device) {
  const auto it = j.find(key);
  ReadDevice(it != j.end() ? &*it : nullptr, direction, device);
}

}  // namespace

void to_json(nlohmann::json& j, const DeviceMatchStrategy& strategy) {
  j = strategy == DeviceMatchStrategy::Fuzzy ? "Fuzzy" : "ID";
}

void from_json(const nlohmann::json& j, DeviceMatchStrategy& strategy) {
  strategy = j.is_string() && j.get_ref<const std::string&>() == "Fuzzy" ? DeviceMatchStrategy::Fuzzy
                                                                         : DeviceMatchStrategy::ID;
}

std::string ButtonSettings::VolatilePrimaryID() const {
  return GetVolatileID(primary, matchStrategy);
}

std::string ButtonSettings::VolatileSecondaryID() const {
  return GetVolatileID(secondary, matchStrategy);
}

std::string ButtonSettings::VolatileID(const AudioDeviceInfo& device) const {
  return GetVolatileID(device, matchStrategy);
}

void to_json(nlohmann::json& j, const ButtonSettings& settings) {
  j = nlohmann::json::object();
  j["direction"] = settings.direction;
  j["role"] = settings.role;
  j["primary"] = settings.primary;
  j["secondary"] = settings.secondary;
  j["matchStrategy"] = settings.matchStrategy;
  // Only cycle keys have a list; the other keys keep the settings form they always had.
  if (!settings.devices.empty()) j["devices"] = settings.devices;
  // Written only when off, so a key that shows its name keeps the settings form it always had.
  if (!settings.showDeviceName) j["showDeviceName"] = false;
  // Only volume keys have a step, and only once one was chosen.
  if (settings.step) {
    // A whole number as one, as the settings page stores it.
    const double step = *settings.step;
    if (std::trunc(step) == step && std::fabs(step) < 1e15) {
      j["step"] = static_cast<std::int64_t>(step);
    } else {
      j["step"] = step;
    }
  }
}

void from_json(const nlohmann::json& j, ButtonSettings& settings) {
  if (!j.is_object()) {
    return;
  }
  const auto direction = j.find("direction");
  if (direction == j.end()) {
    return;
  }
  from_json(*direction, settings.direction);
  if (const auto role = j.find("role"); role != j.end()) {
    from_json(*role, settings.role);
  }
  ReadDevice(j, "primary", settings.direction, settings.primary);
  ReadDevice(j, "secondary", settings.direction, settings.secondary);
  if (const auto devices = j.find("devices"); devices != j.end() && devices->is_array()) {
    for (std::size_t at = 0; at < devices->size(); ++at) {
      AudioDeviceInfo device{{}, {}, {}, {}, settings.direction, AudioDeviceState::DeviceNotPresent};
      // One entry that names no device does not cost the key the rest of its list.
      try {
        ReadDevice(&(*devices)[at], settings.direction, device);
      } catch (const nlohmann::json::exception&) {
        settings.skippedDevices.push_back(at);
        continue;
      }
      settings.devices.push_back(std::move(device));
    }
  }
  if (const auto strategy = j.find("matchStrategy"); strategy != j.end()) {
    from_json(*strategy, settings.matchStrategy);
  }
  if (const auto show = j.find("showDeviceName"); show != j.end()) {
    settings.showDeviceName = !(show->is_boolean() && !show->get<bool>());
  }
  if (const auto step = j.find("step"); step != j.end() && step->is_number()) {
    settings.step = step->get<double>();
  }
}
