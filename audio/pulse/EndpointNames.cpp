#include "EndpointNames.h"

#include <initializer_list>

#include "DeviceID.h"

namespace Halvane::Audio::Pulse {
namespace {

std::string FirstSet(const std::map<std::string, std::string>& properties,
                     std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = properties.find(key);
    if (it != properties.end() && !it->second.empty()) return it->second;
  }
  return {};
}

bool IsBluetooth(const std::map<std::string, std::string>& properties) {
  const std::string api = FirstSet(properties, {"device.api"});
  return api == "bluez" || api == "bluez5" || FirstSet(properties, {"device.bus"}) == "bluetooth";
}

// Names the physical device, not the sink: vendor and model, then the unit (USB serial or Bluetooth
// address) so two headsets of one model stay apart. Nothing here depends on the USB port (no bus
// path) or on the Bluetooth profile, which both change the sink name. A device without any of these
// (a virtual sink) is named by its sink name, so it matches nothing but itself.
std::string InterfaceName(const EndpointFacts& facts) {
  const auto& p = facts.properties;
  const std::string vendor = FirstSet(p, {"device.vendor.name", "device.vendor.id"});
  const std::string model = FirstSet(p, {"device.product.name", "device.product.id", "alsa.card_name"});
  std::string unit = FirstSet(p, {"device.serial", "api.bluez5.address"});
  if (unit.empty() && IsBluetooth(p)) unit = FirstSet(p, {"device.string"});
  if (vendor.empty() && model.empty() && unit.empty()) return "/" + facts.name;
  std::string name = vendor + "/" + model;
  if (!unit.empty()) name += "/" + unit;
  return name;
}

}  // namespace

std::string DefaultEndpointName(const char* serverDefault) {
  const std::string name = serverDefault ? serverDefault : "";
  if (name == "@DEFAULT_SINK@" || name == "@DEFAULT_SOURCE@" || name == "@DEFAULT_MONITOR@") return "";
  return name;
}

AudioDeviceInfo DescribeEndpoint(AudioDeviceDirection direction, const EndpointFacts& facts) {
  AudioDeviceInfo info;
  info.id = MakeDeviceID(direction, facts.name);
  info.interfaceName = InterfaceName(facts);
  // The active port is the endpoint within the device (speakers, headphones, headset); a Bluetooth
  // headset keeps its port across profile switches.
  info.endpointName = facts.hasActivePort ? facts.activePortDescription : std::string();
  info.displayName = facts.description.empty() ? facts.name : facts.description;
  info.direction = direction;
  info.state = facts.hasActivePort && facts.activePortUnplugged ? AudioDeviceState::DevicePresentNoConnection
                                                                 : AudioDeviceState::Connected;
  return info;
}

}  // namespace Halvane::Audio::Pulse
