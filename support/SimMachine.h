// Machines of the simulated audio service (off Apple) for the tests and benchmarks that run the
// plugin's audio layer in their own process: the standard machine (StandardMachine.h) loaded into
// the service or read as device records, and single devices built for a case of their own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "DeviceFile.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "StandardMachine.h"

// A machine in the device file's form, as the service's records; throws std::invalid_argument when
// it is not one.
inline CoreAudioSim::Machine ParsedMachine(const nlohmann::json& machine) {
  CoreAudioSim::Machine parsed;
  std::string error;
  if (!CoreAudioSim::ParseDeviceFile(machine.dump(), parsed, error)) throw std::invalid_argument(error);
  return parsed;
}
// Empties the service and gives it the machine; returns once its notifications are delivered.
inline bool LoadMachine(const nlohmann::json& machine) {
  CoreAudioSim::Reset();
  return CoreAudioSim::LoadDeviceJSON(machine.dump()) && CoreAudioSim::WaitForNotifications();
}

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

namespace SimDevices {

constexpr UInt32 kUSB = CoreAudioSim::FourCC("usb ");
constexpr UInt32 kBuiltIn = CoreAudioSim::FourCC("bltn");

// A connected USB device with all four strings, a mute in each direction it has streams in, and no
// jack or data source.
inline CoreAudioSim::DeviceSpec Device(AudioObjectID number, const std::string& uid, UInt32 outputStreams,
                                       UInt32 inputStreams) {
  CoreAudioSim::DeviceSpec device;
  device.number = number;
  device.uid = uid;
  device.name = uid + " Name";
  device.manufacturer = "Velloran";
  device.modelUID = uid + "-Model";
  device.transport = kUSB;
  device.output.streams = outputStreams;
  device.input.streams = inputStreams;
  if (outputStreams > 0) device.output.mute = false;
  if (inputStreams > 0) device.input.mute = false;
  return device;
}

inline std::string OutputID(const std::string& uid) { return "output/" + uid; }
inline std::string InputID(const std::string& uid) { return "input/" + uid; }

}  // namespace SimDevices
