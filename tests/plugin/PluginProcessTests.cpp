// The real velloran-sim executable under the test host, on a simulated machine read from a device
// file.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "TestHost.h"

using nlohmann::json;

namespace {

// Launches the simulated plugin as a child process, plays the host's side of the connection and
// checks the commands and exit status that come back. The machine is a JSON file whose path the
// child gets in its environment; a test changes the machine by rewriting the file and then sending
// SIGHUP, in that order. Key events go the other way, through mHost. Tests clear the received
// frames between steps, so that a state sent for an earlier step is not taken for the answer to
// the next.
const char* const kSpeakers = "output/BuiltInSpeakerDevice";
const char* const kHeadphones = "output/USBHeadphones";

// The defaults refer to the devices' numbers, so 43 as default output needs withHeadphones. The
// speakers must stay first in the list, because MachineWithMute reaches them by index. A device's
// ID in the settings is its direction and uid, as in output/USBHeadphones.
json Machine(int defaultOutput, bool withHeadphones) {
  json devices = json::array();
  devices.push_back({{"number", 41},
                     {"uid", "BuiltInSpeakerDevice"},
                     {"name", "MacBook Pro Speakers"},
                     {"manufacturer", "Apple Inc."},
                     {"modelUID", "Speakers"},
                     {"transport", "bltn"},
                     {"output", {{"streams", 1}}},
                     {"input", {{"streams", 0}}}});
  if (withHeadphones) {
    devices.push_back({{"number", 43},
                       {"uid", "USBHeadphones"},
                       {"name", "USB Headphones"},
                       {"manufacturer", "Acme"},
                       {"modelUID", "H1"},
                       {"transport", "usb "},
                       {"output", {{"streams", 2}}}});
  }
  devices.push_back({{"number", 52},
                     {"uid", "BuiltInMicrophoneDevice"},
                     {"name", "MacBook Pro Microphone"},
                     {"manufacturer", "Apple Inc."},
                     {"modelUID", "Mic"},
                     {"transport", "bltn"},
                     {"input", {{"streams", 1}}}});
  return {{"defaultOutput", defaultOutput}, {"defaultInput", 52}, {"devices", devices}};
}

// A message lacking either member compares as an empty string and does not match, where at() would
// throw.
bool IsCommand(const json& message, const char* event, const char* context) {
  return message.value("event", "") == event && message.value("context", "") == context;
}

// Waits for the state command of one key and returns its state, or -1 when none came.
int WaitForState(TestHost& host, const char* context) {
  const auto message = host.WaitForMessage([&](const json& m) { return IsCommand(m, "setState", context); });
  return message ? message->at("payload").value("state", -1) : -1;
}

// A key-event payload with output devices given by ID; the host reports "state" with key presses.
json KeyPayload(const char* primary, const char* secondary, int state = 0) {
  // No role or strategy is given, so the key acts on the default role and matches by ID. An empty
  // secondary means no device.
  return {{"settings", {{"direction", "output"}, {"primary", primary}, {"secondary", secondary}}},
          {"state", state}};
}

class PluginProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time from sharing a file.
    mDeviceFile = testing::TempDir() + "velloran-machine-" + std::to_string(getpid()) + ".json";
    WriteMachine(Machine(41, true));
  }
  void TearDown() override { std::remove(mDeviceFile.c_str()); }

  void WriteMachine(const json& machine) {
    // Written beside the file and renamed over it, so the plugin never reads half a file.
    const std::string temporary = mDeviceFile + ".new";
    // The stream is a temporary, destroyed at the end of this statement, so the data is written
    // out and the file closed before the rename.
    std::ofstream(temporary) << machine.dump();
    std::rename(temporary.c_str(), mDeviceFile.c_str());
  }

  std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(BuiltExecutable("velloran-sim"), args,
                                          std::map<std::string, std::string>{{"VELLORAN_SIM_AUDIO", mDeviceFile}});
  }

  // Returns only after the registration, so events sent next reach a plugin that is ready. It uses
  // EXPECT because gtest's ASSERT macros need a function returning void; after a failure the test
  // goes on.
  std::unique_ptr<ChildProcess> LaunchConnected() {
    auto plugin = Launch(PluginLaunchArguments(mHost.Port(), "UUID-1", R"({"application":{"language":"en"}})"));
    EXPECT_TRUE(mHost.WaitForConnection());
    EXPECT_TRUE(mHost.WaitForMessage([](const json& m) { return m.value("event", "") == "registerPlugin"; }));
    return plugin;
  }

  // A toggle key between speakers and headphones, and a set key for the headphones.
  void ShowKeys() {
    // The states below hold only while the speakers are the default: the toggle key shows 0 for
    // its primary device, and the set key 1 because the headphones are not the default.
    mHost.SendEvent("willAppear", kToggleAction, "k1", KeyPayload(kSpeakers, kHeadphones));
    mHost.SendEvent("willAppear", kSetAction, "k2", KeyPayload(kHeadphones, ""));
    EXPECT_EQ(WaitForState(mHost, "k1"), 0);
    EXPECT_EQ(WaitForState(mHost, "k2"), 1);
    mHost.ClearFrames();
  }

  TestHost mHost;
  std::string mDeviceFile;
};

TEST_F(PluginProcess, RegistersWithTheLaunchValues) {
  auto plugin = LaunchConnected();
  ASSERT_FALSE(mHost.Messages().empty());
  // Compared as raw text, so member order and spacing count as well as the values.
  EXPECT_EQ(mHost.Frames().front(), R"({"event":"registerPlugin","uuid":"UUID-1"})");
}

TEST_F(PluginProcess, TogglePressSwitchesTheDefaultAndUpdatesBothKeys) {
  auto plugin = LaunchConnected();
  ShowKeys();
  // The release alone triggers the switch; no keyDown is sent. The headphones become the default,
  // so the toggle key goes to 1 and the set key to 0.
  mHost.SendEvent("keyUp", kToggleAction, "k1", KeyPayload(kSpeakers, kHeadphones, 0));
  EXPECT_EQ(WaitForState(mHost, "k1"), 1);
  EXPECT_EQ(WaitForState(mHost, "k2"), 0);
}

TEST_F(PluginProcess, FollowsTheDeviceFileOnHangup) {
  auto plugin = LaunchConnected();
  ShowKeys();

  // The default changed elsewhere.
  WriteMachine(Machine(43, true));
  plugin->Signal(SIGHUP);
  EXPECT_EQ(WaitForState(mHost, "k1"), 1);
  EXPECT_EQ(WaitForState(mHost, "k2"), 0);

  // The headphones unplugged: the default falls back to the speakers, and the set key's device is gone.
  mHost.ClearFrames();
  WriteMachine(Machine(41, false));
  plugin->Signal(SIGHUP);
  EXPECT_EQ(WaitForState(mHost, "k1"), 0);
  EXPECT_EQ(WaitForState(mHost, "k2"), 1);
  mHost.ClearFrames();
  // The key's device is no longer on the machine, so the press can only be answered with an alert,
  // and the plugin must survive it.
  mHost.SendEvent("keyUp", kSetAction, "k2", KeyPayload(kHeadphones, "", 1));
  EXPECT_TRUE(mHost.WaitForMessage([](const json& m) { return IsCommand(m, "showAlert", "k2"); }));
  EXPECT_TRUE(plugin->Running());
}

// The speakers with a mute control, muted or not.
json MachineWithMute(int defaultOutput, bool speakersMuted) {
  // Adds the member that Machine leaves out, and relies on the speakers being the first device.
  json machine = Machine(defaultOutput, true);
  machine["devices"][0]["output"]["mute"] = speakersMuted;
  return machine;
}

TEST_F(PluginProcess, MuteAndCycleKeys) {
  // Replaces the file from SetUp before the launch, so the plugin starts with speakers that can be
  // muted.
  WriteMachine(MachineWithMute(41, false));
  auto plugin = LaunchConnected();
  ShowKeys();
  const json mute = {{"settings", {{"direction", "output"}, {"primary", kSpeakers}}}, {"state", 0}};
  const json cycle = {{"settings", {{"direction", "output"}, {"devices", {kSpeakers, kHeadphones}}}}, {"state", 0}};
  mHost.SendEvent("willAppear", kMuteAction, "mute", mute);
  mHost.SendEvent("willAppear", kCycleAction, "cycle", cycle);
  EXPECT_EQ(WaitForState(mHost, "mute"), 0);
  EXPECT_EQ(WaitForState(mHost, "cycle"), 0);

  mHost.ClearFrames();
  mHost.SendEvent("keyUp", kMuteAction, "mute", mute);
  EXPECT_EQ(WaitForState(mHost, "mute"), 1);
  // Unmuted elsewhere: the key follows.
  mHost.ClearFrames();
  // The same content as at launch. Reading it again undoes the mute that the key press made.
  WriteMachine(MachineWithMute(41, false));
  plugin->Signal(SIGHUP);
  EXPECT_EQ(WaitForState(mHost, "mute"), 0);

  // The cycle moves the default on to the headphones, and the set key hears of it.
  mHost.ClearFrames();
  // One step from the speakers, first in the list, to the headphones. The cycle key's own state
  // stays 0, so the move shows in the other two keys.
  mHost.SendEvent("keyUp", kCycleAction, "cycle", cycle);
  EXPECT_EQ(WaitForState(mHost, "cycle"), 0);
  EXPECT_EQ(WaitForState(mHost, "k2"), 0);
  EXPECT_EQ(WaitForState(mHost, "k1"), 1);
  EXPECT_TRUE(plugin->Running());
}

TEST_F(PluginProcess, EndsWithStatusZeroWhenTheHostCloses) {
  auto plugin = LaunchConnected();
  mHost.Close();
  EXPECT_EQ(plugin->WaitForExit(TestHost::kWait), 0);
}

TEST_F(PluginProcess, RejectsBadLaunchArguments) {
  // The host's real port is used wherever the port is not itself the bad value, so a launch that
  // got past its arguments could reach the host and show in the last check. Each set differs from
  // a valid one in one way, apart from the empty one.
  const std::string port = std::to_string(mHost.Port());
  const std::vector<std::vector<std::string>> rejected = {
      {},
      {"-port", port, "-pluginUUID", "U", "-registerEvent", "registerPlugin"},
      {"-port", "abc", "-pluginUUID", "U", "-registerEvent", "registerPlugin", "-info", "{}"},
      {"-port", port, "-pluginUUID", "", "-registerEvent", "registerPlugin", "-info", "{}"},
      {"-PORT", port, "-pluginUUID", "U", "-registerEvent", "registerPlugin", "-info", "{}"},
  };
  for (const auto& args : rejected) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(Launch(args)->WaitForExit(TestHost::kWait), 1);
  }
  EXPECT_FALSE(mHost.Connected());
}

}  // namespace
