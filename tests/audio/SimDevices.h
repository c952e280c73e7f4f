// Building blocks for machines of the simulated audio service in tests.
#pragma once

#include <string>

#include "SimulatedAudioService.h"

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
