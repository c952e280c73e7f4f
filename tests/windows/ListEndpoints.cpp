// Prints the layer's endpoints, one a line: direction word, ID, state, display, interface and
// endpoint names, separated by tabs; then the defaults ("default" and "communication" lines). The
// end-to-end tests read the IDs of the test server's devices from it.
#include <cstdio>

#include "AudioDevices.h"

using namespace Halvane::Audio;

int main() {
  for (const AudioDeviceDirection direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
    const char* word = direction == AudioDeviceDirection::Input ? "input" : "output";
    for (const auto& [id, info] : GetAudioDeviceList(direction)) {
      std::printf("%s\t%s\t%d\t%s\t%s\t%s\n", word, id.c_str(), static_cast<int>(info.state), info.displayName.c_str(),
                  info.interfaceName.c_str(), info.endpointName.c_str());
    }
    std::printf("default\t%s\n", GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default).c_str());
    std::printf("communication\t%s\n", GetDefaultAudioDeviceID(direction, AudioDeviceRole::Communication).c_str());
  }
  return 0;
}
