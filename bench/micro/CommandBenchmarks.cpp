// Each host command built and serialised. The connection manager is not connected, so every
// command is built and dumped as it would be for the host and then refused by the socket layer:
// what is measured is the frame's own cost, without the write to the socket.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ESDConnectionManager.h"
#include "FloorPlugin.h"

namespace {

using nlohmann::json;

const std::string gContext = "B9A4E12C5D0F4E7A8C3B6D2E1F0A9B8C";

json DeviceObject(const std::string& uid, const std::string& name) {
  return json{{"id", "output/" + uid}, {"interfaceName", "Halvane/" + uid}, {"endpointName", ""},
              {"displayName", name},   {"direction", "output"},            {"state", "connected"}};
}

json SettingsRecord() {
  return json{{"direction", "output"},
              {"role", "default"},
              {"primary", DeviceObject("velloran-out-1", "Velloran Output 1")},
              {"secondary", DeviceObject("velloran-out-2", "Velloran Output 2")},
              {"matchStrategy", "ID"}};
}

// The settings page's answer with 16 outputs and 16 inputs.
json DeviceListAnswer() {
  json outputs = json::object();
  json inputs = json::object();
  for (int i = 0; i < 16; ++i) {
    const std::string uid = "device-" + std::to_string(i);
    outputs["output/" + uid] = DeviceObject(uid, "Device " + std::to_string(i));
    json input = DeviceObject(uid, "Device " + std::to_string(i));
    input["id"] = "input/" + uid;
    input["direction"] = "input";
    inputs["input/" + uid] = input;
  }
  return json{{"event", "getDeviceList"}, {"outputDevices", outputs}, {"inputDevices", inputs}};
}

using Command = std::function<void(ESDConnectionManager&)>;

void BM_Command(benchmark::State& state, const Command& command) {
  FloorPlugin plugin;
  ESDConnectionManager manager(28196, "bench-plugin", "registerPlugin", "{}", &plugin);
  for (auto _ : state) command(manager);
}

[[maybe_unused]] const int gRegistered = [] {
  const std::string image(1024, 'A');  // a small key image, base64 without the data prefix
  const json settings = SettingsRecord();
  const json answer = DeviceListAnswer();
  const std::vector<std::pair<const char*, Command>> commands = {
      {"setState", [](ESDConnectionManager& m) { m.SetState(1, gContext); }},
      {"showAlert", [](ESDConnectionManager& m) { m.ShowAlertForContext(gContext); }},
      {"showOk", [](ESDConnectionManager& m) { m.ShowOKForContext(gContext); }},
      {"setTitle", [](ESDConnectionManager& m) { m.SetTitle("Speakers", gContext, 0, 1); }},
      {"setImage/1KiB", [image](ESDConnectionManager& m) { m.SetImage(image, gContext, 0, -1); }},
      {"setSettings", [settings](ESDConnectionManager& m) { m.SetSettings(settings, gContext); }},
      {"sendToPropertyInspector/16+16devices",
       [answer](ESDConnectionManager& m) {
         m.SendToPropertyInspector("com.halvane.velloran.toggle", gContext, answer);
       }},
      {"switchToProfile", [](ESDConnectionManager& m) { m.SwitchToProfile("BENCHDECK", "Audio"); }},
      {"logMessage", [](ESDConnectionManager& m) { m.LogMessage("VelloranStreamDeckPlugin.cpp: a log line"); }},
      {"getGlobalSettings", [](ESDConnectionManager& m) { m.GetGlobalSettings(); }},
      {"setGlobalSettings", [settings](ESDConnectionManager& m) { m.SetGlobalSettings(settings); }},
  };
  for (const auto& [name, command] : commands) {
    benchmark::RegisterBenchmark((std::string("Command/") + name).c_str(), BM_Command, command);
  }
  return 0;
}();

}  // namespace
