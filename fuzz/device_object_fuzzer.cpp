// The device-object reader and the enumeration readers: a device object is taken whole or not at
// all, the enumerations never fail, and what is written reads back the same.
#include <nlohmann/json.hpp>

#include "EPLJSONUtils.h"
#include "FuzzSupport.h"
#include "audio_json.h"

using nlohmann::json;
using namespace Halvane::Audio;

namespace {

bool Same(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return a.id == b.id && a.interfaceName == b.interfaceName && a.endpointName == b.endpointName &&
         a.displayName == b.displayName && a.direction == b.direction && a.state == b.state;
}

const AudioDeviceInfo kBefore{"before-id", "before-interface", "before-endpoint", "before-display",
                              AudioDeviceDirection::Input, AudioDeviceState::DeviceDisabled};

void CheckDevice(const json& value) {
  AudioDeviceInfo device = kBefore;
  try {
    from_json(value, device);
  } catch (const json::exception&) {
    Fuzz::Check(Same(device, kBefore), "a rejected device object changed the record");
    return;
  }
  const json written = device;
  AudioDeviceInfo back = kBefore;
  try {
    from_json(json::parse(written.dump(-1, ' ', false, json::error_handler_t::strict)), back);
  } catch (const json::exception& e) {
    Fuzz::Fail(std::string("a written device object is rejected: ") + e.what());
  }
  Fuzz::Check(Same(device, back), "a device object read back differs: " + written.dump());
}

void CheckEnumerations(const json& value) {
  try {
    AudioDeviceDirection direction = AudioDeviceDirection::Output;
    from_json(value, direction);
    Fuzz::Check(direction == (value == "output" ? AudioDeviceDirection::Output : AudioDeviceDirection::Input),
                "direction");
    AudioDeviceRole role = AudioDeviceRole::Default;
    from_json(value, role);
    AudioDeviceState state = AudioDeviceState::DeviceDisabled;
    from_json(value, state);
    json back;
    to_json(back, state);
    Fuzz::Check(value.is_string() ? back == value || state == AudioDeviceState::DeviceDisabled : state == AudioDeviceState::DeviceDisabled,
                "state");
    // The field accessors never raise either.
    json object;
    EPLJSONUtils::GetIntByName(value, "state", 7);
    EPLJSONUtils::GetStringByName(value, "event", "");
    EPLJSONUtils::GetObjectByName(value, "payload", object);
  } catch (...) {
    Fuzz::Fail("a reader that never fails raised");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  CheckDevice(input);
  CheckEnumerations(input);
  // A device list is an object of device objects: each one on its own.
  if (input.is_object()) {
    for (const auto& [id, value] : input.items()) {
      CheckDevice(value);
      CheckEnumerations(value);
    }
  }
  return 0;
}
