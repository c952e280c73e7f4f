// The simulated service's device file: the parser accepts only machines that hold together, the
// loader agrees with it, and the audio layer lists any machine it accepted.
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "AudioDevices.h"
#include "DeviceFile.h"
#include "FuzzSupport.h"
#include "SimulatedAudioService.h"

using namespace Halvane::Audio;

namespace {

void CheckListing(AudioDeviceDirection direction, const char* word) {
  try {
    for (const auto& [id, device] : GetAudioDeviceList(direction)) {
      Fuzz::Check(id == device.id, "a listed device under another ID");
      Fuzz::Check(id.rfind(std::string(word) + "/", 0) == 0, "an ID without its direction: " + id);
      Fuzz::Check(device.direction == direction, "a listed device of the other direction");
      GetAudioDeviceState(id);
    }
    GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default);
  } catch (const device_error&) {
    // The service may answer a failing status for a device the file describes oddly.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = Fuzz::Text(data, size);
  CoreAudioSim::Machine machine;
  std::string error;
  if (!CoreAudioSim::ParseDeviceFile(text, machine, error)) {
    Fuzz::Check(!error.empty(), "a rejected file without a reason");
    return 0;
  }
  std::set<AudioObjectID> numbers;
  for (const CoreAudioSim::DeviceSpec& device : machine.devices) {
    Fuzz::Check(device.number > kAudioObjectSystemObject, "a device number of 0 or 1");
    Fuzz::Check(numbers.insert(device.number).second, "a device number used twice");
  }
  for (const AudioObjectID number : {machine.defaultOutput, machine.defaultInput}) {
    Fuzz::Check(number == kAudioObjectUnknown || numbers.count(number) != 0, "a default that names no device");
  }

  Fuzz::Check(CoreAudioSim::LoadDeviceJSON(text), "the loader refused a file the parser accepted");
  Fuzz::Check(CoreAudioSim::Devices().size() == machine.devices.size(), "the loader lost devices");
  // Half the runs without direct string pointers, so names go through the copying path too.
  CoreAudioSim::SetDirectStringPointersAvailable(size % 2 == 0);
  const std::size_t strings = CoreAudioSim::LiveStringCount();
  CheckListing(AudioDeviceDirection::Output, "output");
  CheckListing(AudioDeviceDirection::Input, "input");
  Fuzz::Check(CoreAudioSim::LiveStringCount() == strings, "strings from the service were not released");
  CoreAudioSim::SetDirectStringPointersAvailable(true);
  return 0;
}
