#include "StandardMachine.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

using nlohmann::json;

namespace StandardMachine {

namespace {
std::string DirectionOf(const std::string& id) { return id.rfind("input/", 0) == 0 ? "input" : "output"; }
std::string UIDOf(const std::string& id) { return id.substr(id.find('/') + 1); }
}  // namespace

json Device(int number, const std::string& uid, const std::string& name, const std::string& manufacturer,
            const std::string& model, const char* transport, const char* direction, int streams,
            std::optional<bool> mute) {
  json scope = {{"streams", streams}};
  if (mute) scope["mute"] = *mute;
  return {{"number", number}, {"uid", uid},           {"name", name},     {"manufacturer", manufacturer},
          {"modelUID", model}, {"transport", transport}, {direction, scope}};
}

json Machine() {
  return {{"defaultOutput", 41},
          {"defaultInput", 52},
          {"devices",
           {Device(41, "BuiltInSpeakerDevice", "MacBook Pro Speakers", "Apple Inc.", "Speakers", "bltn", "output"),
            Device(43, "USBHeadphones", "USB Headphones", "Acme", "H1", "usb ", "output", 2),
            Device(45, "LineOut", "Line Out", "Acme", "Line", "usb ", "output", 1, std::nullopt),
            Device(52, "BuiltInMicrophoneDevice", "MacBook Pro Microphone", "Apple Inc.", "Mic", "bltn", "input"),
            Device(53, "USBMic", "USB Mic", "Acme", "M1", "usb ", "input")}}};
}

std::string OutputUID(int index) {
  char uid[32];
  std::snprintf(uid, sizeof uid, "bench-out-%02d", index);
  return uid;
}

json Outputs(int count) {
  json devices = json::array();
  for (int i = 0; i < count; ++i) {
    devices.push_back(Device(i + 2, OutputUID(i), "Bench Output " + std::to_string(i), "Halvane",
                             "bench-model-" + std::to_string(i), "usb ", "output"));
  }
  json machine = {{"devices", devices}};
  if (count > 0) machine["defaultOutput"] = 2;
  return machine;
}

json* Find(json& machine, const std::string& id) {
  const std::string direction = DirectionOf(id);
  for (json& device : machine["devices"]) {
    if (device.value("uid", "") == UIDOf(id) && device.contains(direction) &&
        device[direction].value("streams", 0) > 0)
      return &device;
  }
  return nullptr;
}

bool SetDefault(json& machine, const std::string& id) {
  const json* device = Find(machine, id);
  if (device == nullptr) return false;
  machine[DirectionOf(id) == "input" ? "defaultInput" : "defaultOutput"] = device->at("number");
  return true;
}

std::string Default(const json& machine, const std::string& direction) {
  const json number = machine.value(direction == "input" ? "defaultInput" : "defaultOutput", json());
  for (const json& device : machine.value("devices", json::array())) {
    if (device.value("number", json()) == number && device.contains(direction))
      return direction + "/" + device.value("uid", "");
  }
  return {};
}

std::optional<json> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  json machine = json::parse(in, nullptr, false);
  if (!machine.is_object()) return std::nullopt;
  return machine;
}

void Write(const std::string& path, const json& machine) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << machine.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

}  // namespace StandardMachine
