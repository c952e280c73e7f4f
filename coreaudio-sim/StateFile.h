// The machine as the service has it, written to a file after every change, so a tool outside the
// process (the virtual deck) sees the defaults and devices without working them out itself.
#pragma once

#include <string>

#include "DeviceFile.h"

namespace CoreAudioSim {

// The environment variable naming the state file. Unset or empty: no state file is written.
inline constexpr const char* kStateFileVariable = "VELLORAN_SIM_STATE";

// The machine in the device file's format; ParseDeviceFile reads it back as the same machine.
std::string DeviceFileText(const Machine& machine);

// Writes the machine to the state file, when there is one, through a temporary file renamed over
// it, so a reader never sees half a file. A failure is reported once on standard error.
void WriteStateFile(const Machine& machine);

}  // namespace CoreAudioSim
