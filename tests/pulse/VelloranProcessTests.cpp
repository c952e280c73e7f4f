// The real velloran executable under the test host, on a real sound server: key presses change the
// server's defaults as pactl sees them, changes made with pactl reach the keys, and the plugin outlives
// a restart of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "PulseDriver.h"
#include "SoundServer.h"
#include "TestHost.h"

using Halvane::Audio::AudioDeviceDirection;
using nlohmann::json;

namespace {


// Reconnecting waits out the backoff, which grows to a few seconds while the server is gone.
constexpr std::chrono::seconds kReconnectWait{15};

struct Key {
  const char* action;
  const char* context;
  const char* direction;
  const char* primary;
  const char* secondary;
};

// A toggle key between the two virtual devices of each direction, and a set key for the second one.
const Key kOutputToggle{kToggleAction, "output-toggle", "output", "output/velloran_output_1", "output/velloran_output_2"};
const Key kOutputSet{kSetAction, "output-set", "output", "output/velloran_output_2", ""};
const Key kInputToggle{kToggleAction, "input-toggle", "input", "input/velloran_input_1", "input/velloran_input_2"};
const Key kInputSet{kSetAction, "input-set", "input", "input/velloran_input_2", ""};

// The payload the host sends with a key's events: its settings (devices saved by ID) and, with key
// presses, the state it shows.
json KeyPayload(const Key& key, int state = 0) {
  return {{"settings",
           {{"direction", key.direction},
            {"role", "default"},
            {"primary", key.primary},
            {"secondary", key.secondary},
            {"matchStrategy", "ID"}}},
          {"state", state}};
}

bool IsCommand(const json& message, const char* event, const std::string& context) {
  return message.value("event", "") == event && message.value("context", "") == context;
}

// What `pactl get-default-sink` (or -source) prints, without the newline.
std::string ServerDefault(AudioDeviceDirection direction) {
  const std::string id = PulseDriver().DefaultElsewhere(direction);
  return id.substr(id.find('/') + 1);
}

class VelloranProcess : public testing::Test {
 protected:
  void TearDown() override {
    if (!mPlugin) return;
    EXPECT_TRUE(mPlugin->Running()) << "velloran ended during the test";
    // The host closing ends it cleanly, the backend's threads and connection included.
    mHost.Close();
    EXPECT_EQ(mPlugin->WaitForExit(TestHost::kWait), 0);
    const std::string errors = mPlugin->Stderr();
    if (HasFailure() && !errors.empty()) std::cerr << "velloran's stderr:\n" << errors;
  }

  // Both defaults on the first virtual device, as the keys below expect at the start.
  static void ResetDefaults() {
    PulseDriver driver;
    driver.SetDefaultElsewhere(AudioDeviceDirection::Output, "output/velloran_output_1");
    driver.SetDefaultElsewhere(AudioDeviceDirection::Input, "input/velloran_input_1");
    ASSERT_EQ(ServerDefault(AudioDeviceDirection::Output), "velloran_output_1");
    ASSERT_EQ(ServerDefault(AudioDeviceDirection::Input), "velloran_input_1");
  }

  // Starts velloran on the server in PULSE_SERVER and waits for its registration.
  void Launch() {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_NE(server, nullptr);
    mPlugin = std::make_unique<ChildProcess>(
        BuiltExecutable("velloran"),
        PluginLaunchArguments(mHost.Port(), "UUID-1", R"({"application":{"language":"en"}})"),
        std::map<std::string, std::string>{{"PULSE_SERVER", server}});
    ASSERT_TRUE(mHost.WaitForConnection());
    ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return m.value("event", "") == "registerPlugin"; }));
  }

  void Show(const std::vector<Key>& keys) {
    for (const auto& key : keys) mHost.SendEvent("willAppear", key.action, key.context, KeyPayload(key));
  }

  void Press(const Key& key, int state) {
    mHost.SendEvent("keyDown", key.action, key.context, KeyPayload(key, state));
    mHost.SendEvent("keyUp", key.action, key.context, KeyPayload(key, state));
  }

  // The state of the last setState the plugin sent for a key, -1 before any.
  int LastState(const std::string& context) const {
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (IsCommand(*it, "setState", context)) return it->at("payload").value("state", -1);
    }
    return -1;
  }

  // Waits until each key's last state is the one given.
  void ExpectStates(const std::vector<std::pair<Key, int>>& expected) const {
    for (const auto& [key, state] : expected) {
      EXPECT_TRUE(WaitUntil([&, s = state, c = key.context] { return LastState(c) == s; }, TestHost::kWait))
          << key.context << " shows " << LastState(key.context) << ", not " << state;
    }
  }

  // How many of the commands so far are of this event for this context (any context when empty),
  // or log lines with these words.
  int Count(const char* event, const std::string& context) const {
    int count = 0;
    for (const json& m : mHost.Messages()) count += m.value("event", "") == event && (context.empty() || IsCommand(m, event, context));
    return count;
  }
  int Logged(const std::string& words) const {
    int count = 0;
    for (const json& m : mHost.Messages()) {
      count += m.value("event", "") == "logMessage" &&
               m.value("payload", json::object()).value("message", "").find(words) != std::string::npos;
    }
    return count;
  }

  // Asked only once the keys show the change: on PipeWire 0.3.65 a client connecting (each pactl does)
  // while the default changes can leave another connection, the plugin's, with the old default and no
  // event until the next change.
  static void ExpectServerDefault(AudioDeviceDirection direction, const std::string& name) {
    EXPECT_EQ(ServerDefault(direction), name);
  }

  TestHost mHost;
  std::unique_ptr<ChildProcess> mPlugin;
};

// On the server the test command started, shared by the tests of its kind.
class VelloranOnSharedServer : public VelloranProcess {
 protected:
  void SetUp() override {
    RequireSoundServer();
    if (IsSkipped() || HasFatalFailure()) return;
    ResetDefaults();
    if (HasFatalFailure()) return;
    Launch();
  }
};

TEST_F(VelloranOnSharedServer, KeyPressesSwitchTheServerDefaultAndUpdateBothKeys) {
  Show({kOutputToggle, kOutputSet});
  ExpectStates({{kOutputToggle, 0}, {kOutputSet, 1}});
  // The device saved by ID alone is completed from the server's device list.
  const auto completed = mHost.WaitForMessage([](const json& m) { return IsCommand(m, "setSettings", "output-set"); });
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->at("payload").at("primary").value("displayName", ""), "Velloran Output 2");

  struct Step {
    Key key;
    int shownState;  // the state the host sends with the press
    const char* sink;
    int toggleState;
    int setState;
  };
  const Step steps[] = {
      {kOutputToggle, 0, "velloran_output_2", 1, 0},
      {kOutputToggle, 1, "velloran_output_1", 0, 1},
      {kOutputSet, 1, "velloran_output_2", 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key.context) + " pressed in state " + std::to_string(step.shownState));
    Press(step.key, step.shownState);
    ExpectStates({{kOutputToggle, step.toggleState}, {kOutputSet, step.setState}});
    ExpectServerDefault(AudioDeviceDirection::Output, step.sink);
  }
}

TEST_F(VelloranOnSharedServer, DefaultsChangedWithPactlReachTheKeysOfTheirDirection) {
  Show({kOutputToggle, kOutputSet, kInputToggle, kInputSet});
  ExpectStates({{kOutputToggle, 0}, {kOutputSet, 1}, {kInputToggle, 0}, {kInputSet, 1}});

  ASSERT_EQ(Pactl({"set-default-source", "velloran_input_2"}).status, 0);
  ExpectStates({{kInputToggle, 1}, {kInputSet, 0}});
  ASSERT_EQ(Pactl({"set-default-sink", "velloran_output_2"}).status, 0);
  ExpectStates({{kOutputToggle, 1}, {kOutputSet, 0}});
  // Neither change touched the keys of the other direction.
  EXPECT_EQ(LastState(kInputToggle.context), 1);
  EXPECT_EQ(LastState(kInputSet.context), 0);
}

// What `pactl get-sink-mute NAME` says of a sink, as a bool.
bool SinkMuted(const std::string& name) {
  return Pactl({"get-sink-mute", name}).out.find("yes") != std::string::npos;
}

TEST_F(VelloranOnSharedServer, AMuteKeyFollowsPactlAndTheDefault) {
  for (const char* sink : {"velloran_output_1", "velloran_output_2"}) ASSERT_EQ(Pactl({"set-sink-mute", sink, "0"}).status, 0);
  const json mute = {{"settings", {{"direction", "output"}}}, {"state", 0}};
  mHost.SendEvent("willAppear", kMuteAction, "mute", mute);
  EXPECT_TRUE(WaitUntil([&] { return LastState("mute") == 0; }, TestHost::kWait));

  ASSERT_EQ(Pactl({"set-sink-mute", "velloran_output_1", "1"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return LastState("mute") == 1; }, TestHost::kWait));
  mHost.SendEvent("keyUp", kMuteAction, "mute", mute);
  EXPECT_TRUE(WaitUntil([&] { return LastState("mute") == 0; }, TestHost::kWait));
  EXPECT_FALSE(SinkMuted("velloran_output_1"));

  // The default moves to a muted sink: the key shows that one's mute, and presses act on it.
  ASSERT_EQ(Pactl({"set-sink-mute", "velloran_output_2", "1"}).status, 0);
  ASSERT_EQ(Pactl({"set-default-sink", "velloran_output_2"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return LastState("mute") == 1; }, TestHost::kWait));
  mHost.SendEvent("keyUp", kMuteAction, "mute", mute);
  EXPECT_TRUE(WaitUntil([&] { return LastState("mute") == 0; }, TestHost::kWait));
  EXPECT_FALSE(SinkMuted("velloran_output_2"));
  EXPECT_FALSE(SinkMuted("velloran_output_1"));
}

TEST_F(VelloranOnSharedServer, CyclePressesMoveTheServerDefaultAlongTheList) {
  // The missing sink is skipped; the list wraps around.
  const json cycle = {{"settings",
                       {{"direction", "output"},
                        {"devices", {"output/velloran_output_2", "output/velloran_missing", "output/velloran_output_1"}}}},
                      {"state", 0}};
  mHost.SendEvent("willAppear", kCycleAction, "cycle", cycle);
  EXPECT_TRUE(WaitUntil([&] { return LastState("cycle") == 0; }, TestHost::kWait));
  for (const char* sink : {"velloran_output_2", "velloran_output_1", "velloran_output_2"}) {
    SCOPED_TRACE(sink);
    const int presses = Count("setState", "cycle");
    mHost.SendEvent("keyUp", kCycleAction, "cycle", cycle);
    EXPECT_TRUE(WaitUntil([&] { return Count("setState", "cycle") > presses; }, TestHost::kWait));
    EXPECT_EQ(LastState("cycle"), 0);
    ExpectServerDefault(AudioDeviceDirection::Output, sink);
  }
}

// On a private server of its own, which it stops and starts again.
class VelloranServerRestart : public VelloranProcess {
 protected:
  void SetUp() override {
    const std::string kind = RequestedServerKind();
    if (kind.empty() || !TestCommandStartedServer()) {
      GTEST_SKIP() << "no " << (kind.empty() ? "sound" : kind) << " server started by the test command";
    }
    if (const char* previous = std::getenv("PULSE_SERVER")) mPreviousServer = previous;
    mServer = std::make_unique<PrivateSoundServer>(kind);
    ASSERT_TRUE(mServer->Start()) << "no private " << kind << " server";
    // pactl here and velloran both talk to this server, until the test ends.
    setenv("PULSE_SERVER", mServer->Address().c_str(), 1);
    ResetDefaults();
    if (HasFatalFailure()) return;
    Launch();
  }

  void TearDown() override {
    VelloranProcess::TearDown();
    if (!mServer) return;
    if (mPreviousServer.empty()) {
      unsetenv("PULSE_SERVER");
    } else {
      setenv("PULSE_SERVER", mPreviousServer.c_str(), 1);
    }
  }

  std::unique_ptr<PrivateSoundServer> mServer;
  std::string mPreviousServer;
};

TEST_F(VelloranServerRestart, ThePluginOutlivesTheServerAndFollowsTheNextChange) {
  Show({kOutputToggle, kOutputSet});
  ExpectStates({{kOutputToggle, 0}, {kOutputSet, 1}});

  mServer->Stop();
  // With the server gone the toggle's other device is not there: the key says so, and the plugin runs on.
  Press(kOutputToggle, 0);
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return IsCommand(m, "showAlert", "output-toggle"); }));
  EXPECT_TRUE(mPlugin->Running());
  // The host's log hears of the loss once, however many presses and retries find no server.
  Press(kOutputToggle, 0);
  EXPECT_TRUE(WaitUntil([&] { return Count("showAlert", "output-toggle") == 2; }, TestHost::kWait));
  EXPECT_EQ(Logged("Lost the connection to the sound server"), 1);

  // Back again, the plugin reports the new server's default to every key; the set key's state, which
  // comes whatever the default is, tells that it is connected.
  mHost.ClearFrames();
  ASSERT_TRUE(mServer->Start());
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return IsCommand(m, "setState", "output-set"); },
                                   kReconnectWait));
  const auto expectKeysShow = [this](const std::string& sink) {
    ExpectStates({{kOutputToggle, sink == "velloran_output_1" ? 0 : 1},
                  {kOutputSet, sink == "velloran_output_2" ? 0 : 1}});
  };
  const std::string restarted = ServerDefault(AudioDeviceDirection::Output);
  expectKeysShow(restarted);
  const std::string other = restarted == "velloran_output_1" ? "velloran_output_2" : "velloran_output_1";

  // It follows the next change.
  ASSERT_EQ(Pactl({"set-default-sink", other}).status, 0);
  expectKeysShow(other);
  // And the log hears of the return once.
  EXPECT_TRUE(WaitUntil([&] { return Logged("The sound server is back") == 1; }, TestHost::kWait));
  EXPECT_EQ(Logged("Lost the connection"), 0);
}

}  // namespace
