// The simulated machine and the host's side of the plugin tests: the devices, the commands a key
// gets, and the settings the host stores (PluginOnTestHost.h runs the plugin).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DeviceID.h"
#include "HostProtocol.h"
#include "PluginOnTestHost.h"
#include "SimMachine.h"
#include "audio_json.h"

namespace plugin_test {

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using nlohmann::json;

inline const std::string kSpeakers = "output/BuiltInSpeakerDevice";
inline const std::string kHeadphones = "output/USBHeadphones-1";
inline const std::string kLineOut = "output/LineOut";
inline const std::string kDock = "output/Dock";  // present, nothing plugged into its jack
inline const std::string kMic = "input/BuiltInMicrophoneDevice";

inline json SetState(const std::string& context, int state) {
  return {{"event", "setState"}, {"context", context}, {"payload", {{"state", state}}}};
}
inline json ShowAlert(const std::string& context) {
  return {{"event", "showAlert"}, {"context", context}};
}
inline json SetSettings(const std::string& context, const json& settings) {
  return {{"event", "setSettings"}, {"context", context}, {"payload", settings}};
}
inline json SetTitle(const std::string& context, const std::string& title) {
  return {{"event", "setTitle"}, {"context", context}, {"payload", {{"target", 0}, {"title", title}}}};
}
inline json SetImage(const std::string& context, const std::string& image, int state) {
  return {{"event", "setImage"}, {"context", context}, {"payload", {{"target", 0}, {"image", image}, {"state", state}}}};
}
inline json DeviceLists(const std::string& context, const char* action = kToggleAction) {
  return {{"event", "sendToPropertyInspector"}, {"action", action}, {"context", context},
          {"payload", {{"event", "getDeviceList"},
                       {"outputDevices", GetAudioDeviceList(AudioDeviceDirection::Output)},
                       {"inputDevices", GetAudioDeviceList(AudioDeviceDirection::Input)}}}};
}
// A device as the audio layer lists it now, in its stored form.
inline json Listed(const std::string& id) {
  return json(GetAudioDeviceList(DeviceIDDirection(id)).at(id));
}

// Settings as the host stores them; devices given by ID are stored as the listed device objects.
inline json Settings(const std::string& primary, const std::string& secondary = "", const char* direction = "output",
              const char* strategy = "ID", const char* role = "default") {
  json settings = {{"direction", direction}, {"role", role}, {"matchStrategy", strategy}};
  if (!primary.empty()) settings["primary"] = Listed(primary);
  if (!secondary.empty()) settings["secondary"] = Listed(secondary);
  return settings;
}

inline json Payload(const json& settings) {
  return {{"settings", settings}};
}
inline json Press(const json& settings, const json& state) {
  return {{"settings", settings}, {"state", state}};
}

class Plugin : public PluginOnTestHost {
 protected:
  void SetUp() override {
    CoreAudioSim::Reset();
    CoreAudioSim::AddDevice(SimDevice(41, Direction::Output, "BuiltInSpeakerDevice", "Apple Inc.", "Speakers",
                                      "Internal Speakers", std::nullopt, true));
    CoreAudioSim::AddDevice(SimDevice(43, Direction::Output, "USBHeadphones-1", "Acme", "H1", "", 1));
    CoreAudioSim::AddDevice(SimDevice(44, Direction::Output, "Dock", "Acme", "Dock", "", 0));
    CoreAudioSim::AddDevice(SimDevice(45, Direction::Output, "LineOut", "Acme", "Line"));
    CoreAudioSim::AddDevice(SimDevice(52, Direction::Input, "BuiltInMicrophoneDevice", "Apple Inc.", "Mic", "",
                                      std::nullopt, true));
    CoreAudioSim::AddDevice(SimDevice(53, Direction::Input, "USBMic", "Acme", "M1"));
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    CoreAudioSim::SetDefaultDevice(Direction::Input, 52);
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    Connect();
  }
};

using Commands = std::vector<json>;

inline json WithoutName(json settings) {
  settings["showDeviceName"] = false;
  return settings;
}

// A mute key that follows the default has no device of its own.
inline json MuteSettings(const std::string& device, const char* direction = "output") {
  return Settings(device, "", direction);
}

inline json CycleSettings(const std::vector<std::string>& ids, const char* direction = "output") {
  json settings = Settings("", "", direction);
  settings["devices"] = json::array();
  for (const auto& id : ids) settings["devices"].push_back(Listed(id));
  return settings;
}

// A dial's events: the payload as the host sends it for a dial (its controller "Encoder"), with the
// event's own members.
inline json Dial(const json& settings, const json& members = json::object()) {
  json payload = {{"controller", "Encoder"}, {"coordinates", {{"column", 0}, {"row", 0}}}, {"settings", settings}};
  payload.update(members);
  return payload;
}
inline json Turn(const json& settings, int ticks, bool pressed = false) {
  return Dial(settings, {{"ticks", ticks}, {"pressed", pressed}});
}
inline json Touch(const json& settings, bool hold = false) {
  return Dial(settings, {{"tapPos", {100, 50}}, {"hold", hold}});
}
inline json SetFeedback(const std::string& context, const json& payload) {
  return {{"event", "setFeedback"}, {"context", context}, {"payload", payload}};
}
inline json SetTriggerDescription(const std::string& context, const json& payload) {
  return {{"event", "setTriggerDescription"}, {"context", context}, {"payload", payload}};
}

// The machine with mutes set, for the mute and cycle keys: the line out has no mute control.
class KeyMachine : public Plugin {
 protected:
  void SetUp() override {
    Plugin::SetUp();
    CoreAudioSim::SetMute(41, Direction::Output, false);
    CoreAudioSim::SetMute(43, Direction::Output, true);
    CoreAudioSim::SetMute(44, Direction::Output, false);
    CoreAudioSim::SetMute(52, Direction::Input, false);
    Sent();
  }
};


}  // namespace plugin_test
