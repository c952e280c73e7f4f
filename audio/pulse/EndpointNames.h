// How a sink or source of the sound server becomes a device record: its ID, the names fuzzy matching
// compares, and its state. Pure functions, no server needed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AudioDevices.h"

namespace Halvane::Audio::Pulse {

// What the server tells about one sink or source, reduced to what the record is made of.
struct EndpointFacts {
  std::string name;         // the sink or source name, stable across server restarts
  std::string description;  // what the sound settings show
  std::map<std::string, std::string> properties;  // the keys of gIdentityProperties that are set
  bool hasActivePort = false;
  std::string activePortDescription;
  bool activePortUnplugged = false;  // the port says nothing is plugged in
};

// One sink or non-monitor source as the server lists it.
struct Endpoint {
  AudioDeviceInfo info;
  bool muted = false;
  std::vector<uint32_t> channelVolumes;  // the server's volume of each channel, 0x10000 for full
  float volume = 0;                      // the loudest channel's, 1.0 for full
};

// The property-list keys that DescribeEndpoint reads.
inline constexpr std::array<const char*, 10> gIdentityProperties = {
    "device.vendor.name", "device.vendor.id",  "device.product.name", "device.product.id",
    "alsa.card_name",     "device.serial",     "api.bluez5.address",  "device.string",
    "device.api",         "device.bus",
};

// The server's default sink or source name; empty for none. PipeWire names the placeholder
// "@DEFAULT_SINK@" (or "@DEFAULT_SOURCE@") as the default until its session manager has chosen one.
std::string DefaultEndpointName(const char* serverDefault);

AudioDeviceInfo DescribeEndpoint(AudioDeviceDirection direction, const EndpointFacts& facts);

}  // namespace Halvane::Audio::Pulse
