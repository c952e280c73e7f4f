// The real velloran-sim executable on a simulated machine (a device file), connected to the test
// host; and the exchanges the hardening tests make with it.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "StandardMachine.h"
#include "TestHost.h"

namespace Hardening {

using nlohmann::json;

using StandardMachine::kHeadphones;
using StandardMachine::kSpeakers;                       // the default output
inline const char* const kMic = StandardMachine::kMicrophone;  // the default input

// Titles and images: what a key looks like. The fault tests follow the states and alerts only.
inline bool IsTitleOrImage(const json& command) {
  const std::string event = command.is_object() ? command.value("event", "") : "";
  return event == "setTitle" || event == "setImage";
}

// A device file the plugin reads through VELLORAN_SIM_AUDIO; removed with the object.
class DeviceFile {
 public:
  explicit DeviceFile(const json& machine);
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  // Replaced in one step, so a reload never reads half a file.
  void Write(const json& machine);
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// Starts velloran-sim for a host on `port` with the usual launch arguments.
std::unique_ptr<ChildProcess> LaunchSim(int port, const DeviceFile& machine);

// An event frame as the host sends it.
std::string Event(const std::string& event, const std::string& action, const std::string& context,
                  const json& payload);
// Settings of an output key; devices by their listed objects, so nothing needs completing.
json OutputSettings(const char* primary, const char* secondary = "");
json DeviceObject(const char* id);

class SimPlugin {
 public:
  explicit SimPlugin(const json& machine = StandardMachine::Machine());
  ~SimPlugin();

  TestHost& Host() { return mHost; }
  ChildProcess& Process() { return *mProcess; }
  DeviceFile& Machine() { return mMachine; }
  bool Registered() const { return mRegistered; }

  // Sends the frames, then a key that is answered without asking the audio service; returns, in
  // arrival order, every command that came before that key's answer. Events are handled one at a
  // time in order, so these are all the answers to the frames (but for notifications, which come
  // on their own thread).
  std::vector<json> Exchange(const std::vector<std::string>& frames,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A set key on the default output shows 0 and one on the headphones shows 1.
  void ExpectHealthy();

 private:
  TestHost mHost;
  DeviceFile mMachine;
  std::unique_ptr<ChildProcess> mProcess;
  bool mRegistered = false;
  int mBarriers = 0;
};

// Commands reduced to what the plugin's rules fix: event, context and, for "setState", the state.
std::vector<json> Reduced(const std::vector<json>& commands);

}  // namespace Hardening
