#include "StateFile.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace CoreAudioSim {
namespace {

using nlohmann::json;

std::string FourCCText(UInt32 code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFFu);
  return text;
}

json ScopeJSON(const ScopeSpec& scope) {
  json out = {{"streams", scope.streams}};
  if (scope.jack) out["jack"] = *scope.jack;
  if (scope.mute) out["mute"] = *scope.mute;
  if (scope.dataSource) {
    json names = json::object();
    for (const auto& [id, name] : scope.dataSource->names) names[std::to_string(id)] = name;
    out["dataSource"] = {{"current", scope.dataSource->current}, {"names", std::move(names)}};
  }
  if (!scope.canBeDefault) out["canBeDefault"] = false;
  if (scope.channels != 0) out["channels"] = scope.channels;
  if (!scope.channelMutes.empty()) {
    json mutes = json::array();
    for (const std::optional<bool>& mute : scope.channelMutes) mutes.push_back(mute ? json(*mute) : json(nullptr));
    out["channelMute"] = std::move(mutes);
  }
  if (scope.fixedMutes.count(kAudioObjectPropertyElementMain) != 0) out["muteSettable"] = false;
  if (scope.volume) out["volume"] = *scope.volume;
  if (!scope.channelVolumes.empty()) {
    json volumes = json::array();
    for (const std::optional<Float32>& volume : scope.channelVolumes) {
      volumes.push_back(volume ? json(*volume) : json(nullptr));
    }
    out["channelVolume"] = std::move(volumes);
  }
  return out;
}

json DeviceJSON(const DeviceSpec& device) {
  json out = {{"number", device.number}};
  const auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  text("uid", device.uid);
  text("name", device.name);
  text("manufacturer", device.manufacturer);
  text("modelUID", device.modelUID);
  if (device.transport != 0) out["transport"] = FourCCText(device.transport);
  out["output"] = ScopeJSON(device.output);
  out["input"] = ScopeJSON(device.input);
  return out;
}

void ReportOnce(const std::string& path, const std::string& what) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  const std::string line = "coreaudio-sim: cannot write the state file " + path + ": " + what + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string DeviceFileText(const Machine& machine) {
  json devices = json::array();
  for (const DeviceSpec& device : machine.devices) devices.push_back(DeviceJSON(device));
  const json file = {{"defaultOutput", machine.defaultOutput},
                     {"defaultInput", machine.defaultInput},
                     {"devices", std::move(devices)}};
  // Names are checked for UTF-8 where the service answers them; here a bad byte must not stop the file.
  return file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void WriteStateFile(const Machine& machine) {
  static const std::string path = [] {
    const char* value = std::getenv(kStateFileVariable);
    return std::string(value != nullptr ? value : "");
  }();
  if (path.empty()) return;
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << DeviceFileText(machine);
    out.flush();
    if (!out) {
      ReportOnce(path, std::strerror(errno));
      return;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) ReportOnce(path, std::strerror(errno));
}

}  // namespace CoreAudioSim
