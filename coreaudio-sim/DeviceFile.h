// The device file: the machine the simulated service starts from, as JSON.
#pragma once

#include <string>
#include <vector>

#include "SimulatedAudioService.h"

namespace CoreAudioSim {

struct Machine {
  std::vector<DeviceSpec> devices;  // in list order
  AudioObjectID defaultOutput = kAudioObjectUnknown;
  AudioObjectID defaultInput = kAudioObjectUnknown;
};

// Reads a device file's text into machine; on failure leaves machine alone and describes the
// fault in error.
bool ParseDeviceFile(const std::string& text, Machine& machine, std::string& error);

}  // namespace CoreAudioSim
