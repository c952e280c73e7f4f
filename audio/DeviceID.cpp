#include "DeviceID.h"

namespace Halvane::Audio {

namespace {
constexpr char kInputWord[] = "input";
constexpr char kOutputWord[] = "output";
}  // namespace

std::string MakeDeviceID(AudioDeviceDirection direction, const std::string& uid) {
  std::string id = direction == AudioDeviceDirection::Input ? kInputWord : kOutputWord;
  id += '/';
  id += uid;
  return id;
}

DeviceIDParts SplitDeviceID(const std::string& id) {
  const std::size_t slash = id.find('/');
  const bool input = id.compare(0, slash, kInputWord) == 0;
  return {input ? AudioDeviceDirection::Input : AudioDeviceDirection::Output,
          slash == std::string::npos ? id : id.substr(slash + 1)};
}

AudioDeviceDirection DeviceIDDirection(const std::string& id) { return SplitDeviceID(id).direction; }

}  // namespace Halvane::Audio
