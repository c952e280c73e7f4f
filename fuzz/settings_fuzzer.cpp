// The settings reader with the writer after it: whatever `from_json` accepts, `to_json` writes
// and `from_json` reads back to the same record, so the plugin never stores settings it cannot read.
#include <nlohmann/json.hpp>

#include "ButtonSettings.h"
#include "FuzzSupport.h"
#include "audio_json.h"

using nlohmann::json;
using Halvane::Audio::AudioDeviceInfo;

namespace {

bool Same(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return a.id == b.id && a.interfaceName == b.interfaceName && a.endpointName == b.endpointName &&
         a.displayName == b.displayName && a.direction == b.direction && a.state == b.state;
}

bool Same(const ButtonSettings& a, const ButtonSettings& b) {
  return a.direction == b.direction && a.role == b.role && Same(a.primary, b.primary) &&
         Same(a.secondary, b.secondary) && a.matchStrategy == b.matchStrategy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  // Both ways the plugin gets settings: the member of an event payload, and the value itself.
  for (const json* value : {&input, input.is_object() && input.contains("settings") ? &input.at("settings") : nullptr}) {
    if (value == nullptr) continue;
    ButtonSettings settings;
    try {
      from_json(*value, settings);
    } catch (const json::exception&) {
      continue;  // rejected: the caller keeps what it had
    }
    const json written = settings;
    std::string text;
    try {
      text = written.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      Fuzz::Fail(std::string("written settings cannot be sent: ") + e.what());
    }
    ButtonSettings back;
    try {
      from_json(json::parse(text), back);
    } catch (const json::exception& e) {
      Fuzz::Fail(std::string("written settings are rejected: ") + e.what() + ": " + text);
    }
    Fuzz::Check(Same(settings, back), "settings read back differ: " + text);
    Fuzz::Check(json(back) == written, "settings written twice differ: " + text);
  }
  return 0;
}
