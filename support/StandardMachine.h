// The standard machine of the simulated audio service, in the device file's form (coreaudio-sim's
// README), for the tests, the benchmarks and everything that runs the plugin on it, in its process
// (CoreAudioSim::LoadDeviceJSON) or as velloran-sim (VELLORAN_SIM_AUDIO):
//
//   number  ID                              name                    interface            mute
//   41      output/BuiltInSpeakerDevice     MacBook Pro Speakers    Apple Inc./Speakers  yes  default
//   43      output/USBHeadphones            USB Headphones          Acme/H1              yes
//   45      output/LineOut                  Line Out                Acme/Line            no
//   52      input/BuiltInMicrophoneDevice   MacBook Pro Microphone  Apple Inc./Mic       yes  default
//   53      input/USBMic                    USB Mic                 Acme/M1              yes
//
// The speakers and the microphone are built in, the rest USB; the headphones have two streams.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace StandardMachine {

inline const char* const kSpeakers = "output/BuiltInSpeakerDevice";
inline const char* const kHeadphones = "output/USBHeadphones";
inline const char* const kLineOut = "output/LineOut";
inline const char* const kMicrophone = "input/BuiltInMicrophoneDevice";
inline const char* const kUSBMic = "input/USBMic";

// One device with streams in one direction ("output" or "input"), in the file's form; `mute`
// empty: no mute control.
nlohmann::json Device(int number, const std::string& uid, const std::string& name, const std::string& manufacturer,
                      const std::string& model, const char* transport, const char* direction, int streams = 1,
                      std::optional<bool> mute = false);

// The machine of the table above.
nlohmann::json Machine();
// `count` connected USB outputs "Bench Output i" (number i + 2, UID "bench-out-NN"), with mute, the
// first the default: for measuring how costs grow with the number of devices.
nlohmann::json Outputs(int count);
std::string OutputUID(int index);

// The device of `machine` with this ID's UID, which has streams in the ID's direction; null when
// there is none.
nlohmann::json* Find(nlohmann::json& machine, const std::string& id);
// Makes the device the default of its direction; false when the machine has no such device.
bool SetDefault(nlohmann::json& machine, const std::string& id);
// The ID of the default of a direction, empty when there is none.
std::string Default(const nlohmann::json& machine, const std::string& direction);

// A machine read from a file (the device file, or the service's state file); nothing when the file
// cannot be read or is not a JSON object.
std::optional<nlohmann::json> Read(const std::string& path);
// Writes the machine to `path` through a temporary file renamed over it, so the service never reads
// half a file. Throws std::runtime_error.
void Write(const std::string& path, const nlohmann::json& machine);

}  // namespace StandardMachine
