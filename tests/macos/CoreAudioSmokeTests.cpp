// The real velloran on CoreAudio under the test host, with virtual devices (two BlackHole drivers
// give two outputs and two inputs): a set key's press makes its device the default, as CoreAudio
// reads it back, and a default this process changes is followed by the key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioDevices.h"
#include "ChildProcess.h"
#include "TestHost.h"

using namespace Halvane::Audio;
using nlohmann::json;

namespace {

// Runs the plugin as a child process against the machine's real default devices, once for outputs
// and once for inputs. SetUp remembers the current default, makes the first virtual endpoint the
// default and only then launches the plugin; TearDown puts the old default back and ends the
// plugin by closing the host. In between, the test sends key events through mHost and polls two
// things that change asynchronously: the default as this process reads it, and the last state sent
// for the key. State 0 means the key's device is the default, 1 that it is not.
const char* const kSet = "com.halvane.velloran.set";

// The condition is tried before the clock is read, so it runs at least once, and once more after
// the last sleep even if that sleep passed the deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = TestHost::kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The IDs of the endpoints whose name contains `name`, ascending.
std::vector<std::string> VirtualEndpoints(AudioDeviceDirection direction, const std::string& name) {
  std::vector<std::string> ids;
  for (const auto& [id, info] : GetAudioDeviceList(direction)) {
    if (info.displayName.find(name) != std::string::npos) ids.push_back(id);
  }
  return ids;
}

class CoreAudioSmoke : public testing::TestWithParam<AudioDeviceDirection> {
 protected:
  void SetUp() override {
    // An unset or empty name skips before anything is changed. TearDown still runs then, and finds
    // mOriginal empty and mPlugin null.
    const char* name = std::getenv("VELLORAN_COREAUDIO_SMOKE");
    if (name == nullptr || *name == '\0') {
      GTEST_SKIP() << "changes the machine's default devices: set VELLORAN_COREAUDIO_SMOKE to the name the "
                      "virtual devices share (e.g. BlackHole) to run it";
    }
    mEndpoints = VirtualEndpoints(GetParam(), name);
    ASSERT_GE(mEndpoints.size(), 2u) << "two virtual endpoints named \"" << name << "\" are needed";
    mOriginal = GetDefaultAudioDeviceID(GetParam(), AudioDeviceRole::Default);
    ASSERT_TRUE(MakeDefault(mEndpoints[0]));

    mPlugin = std::make_unique<ChildProcess>(
        BuiltExecutable("velloran"),
        std::vector<std::string>{"-port", std::to_string(mHost.Port()), "-pluginUUID", "UUID-1", "-registerEvent",
                                 "registerPlugin", "-info", R"({"application":{"language":"en"}})"});
    ASSERT_TRUE(mHost.WaitForConnection());
    ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return m.value("event", "") == "registerPlugin"; }));
  }

  void TearDown() override {
    // Comes before the check of mPlugin, because SetUp can fail after changing the default but
    // before the launch.
    if (!mOriginal.empty()) SetDefaultAudioDeviceID(GetParam(), AudioDeviceRole::Default, mOriginal);
    if (!mPlugin) return;
    // Must be asked before Close, which makes the plugin exit by itself.
    EXPECT_TRUE(mPlugin->Running()) << "velloran ended during the test";
    mHost.Close();
    EXPECT_EQ(mPlugin->WaitForExit(TestHost::kWait), 0);
    if (HasFailure()) std::cerr << "velloran's stderr:\n" << mPlugin->Stderr();
  }

  // Changes the default from this process, as the system settings would.
  bool MakeDefault(const std::string& id) {
    SetDefaultAudioDeviceID(GetParam(), AudioDeviceRole::Default, id);
    return Eventually([&] { return GetDefaultAudioDeviceID(GetParam(), AudioDeviceRole::Default) == id; });
  }

  json KeyPayload(int state) const {
    return {{"settings",
             {{"direction", GetParam() == AudioDeviceDirection::Input ? "input" : "output"},
              {"role", "default"},
              {"primary", mEndpoints[1]},
              {"matchStrategy", "ID"}}},
            {"state", state}};
  }

  // The state of the last setState the plugin sent for the key, -1 before any.
  int LastState() const {
    // Searched from the newest message back: the frames are not cleared during the test, so a
    // state 1 from the key's first appearance would otherwise hide the later 0.
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->value("event", "") == "setState" && it->value("context", "") == "key") {
        return it->at("payload").value("state", -1);
      }
    }
    return -1;
  }

  TestHost mHost;
  std::unique_ptr<ChildProcess> mPlugin;
  std::vector<std::string> mEndpoints;
  std::string mOriginal;
};

TEST_P(CoreAudioSmoke, ASetKeyMakesItsDeviceTheDefaultAndFollowsAChangeMadeElsewhere) {
  mHost.SendEvent("willAppear", kSet, "key", KeyPayload(0));
  ASSERT_TRUE(Eventually([&] { return LastState() == 1; })) << "shows " << LastState();

  mHost.SendEvent("keyDown", kSet, "key", KeyPayload(1));
  mHost.SendEvent("keyUp", kSet, "key", KeyPayload(1));
  const auto current = [&] { return GetDefaultAudioDeviceID(GetParam(), AudioDeviceRole::Default); };
  EXPECT_TRUE(Eventually([&] { return current() == mEndpoints[1]; })) << "the default is " << current();
  EXPECT_TRUE(Eventually([&] { return LastState() == 0; })) << "shows " << LastState();

  // The first endpoint again, set without a key press, so the state can return to 1 only if the
  // plugin noticed the change itself.
  ASSERT_TRUE(MakeDefault(mEndpoints[0]));
  EXPECT_TRUE(Eventually([&] { return LastState() == 1; })) << "shows " << LastState();
}

INSTANTIATE_TEST_SUITE_P(Directions, CoreAudioSmoke,
                         testing::Values(AudioDeviceDirection::Output, AudioDeviceDirection::Input),
                         [](const testing::TestParamInfo<AudioDeviceDirection>& param) {
                           return param.param == AudioDeviceDirection::Input ? "Input" : "Output";
                         });

}  // namespace
