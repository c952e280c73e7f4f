// Building machines of the simulated audio service (off Apple), for the tests and benchmarks that
// run the plugin on it.
#pragma once

#include <optional>
#include <string>

#include "SimulatedAudioService.h"

// A device with streams in one direction. Its ID in that direction is the direction word, "/" and
// the UID; its interface name is manufacturer "/" model; a data source gives its endpoint name.
inline CoreAudioSim::DeviceSpec SimDevice(AudioObjectID number, CoreAudioSim::Direction direction,
                                          const std::string& uid, const std::string& manufacturer,
                                          const std::string& model, const std::string& dataSource = "",
                                          std::optional<UInt32> jack = std::nullopt, bool builtIn = false) {
  CoreAudioSim::DeviceSpec device;
  device.number = number;
  device.uid = uid;
  device.name = model + " device";
  device.manufacturer = manufacturer;
  device.modelUID = model;
  device.transport = builtIn ? CoreAudioSim::FourCC("bltn") : CoreAudioSim::FourCC("usb ");
  CoreAudioSim::ScopeSpec& scope = device.Scope(direction);
  scope.streams = 1;
  scope.jack = jack;
  if (!dataSource.empty()) {
    scope.dataSource = CoreAudioSim::DataSources{1, {{1, dataSource}}};
  }
  return device;
}
