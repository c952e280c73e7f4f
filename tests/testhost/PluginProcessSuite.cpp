#include "PluginProcessSuite.h"

#include <cmath>
#include <iostream>
#include <utility>

#include "PluginLaunch.h"

using nlohmann::json;

namespace {

bool IsCommand(const json& message, const char* event, const std::string& context) {
  return message.value("event", "") == event && message.value("context", "") == context;
}

// Puts a device's volume back as it was, for the launches whose machine outlives the test.
class VolumeKept {
 public:
  VolumeKept(PluginLaunchDriver& driver, std::string id)
      : mDriver(driver), mId(std::move(id)), mVolume(driver.VolumeElsewhere(mId)) {}
  ~VolumeKept() {
    if (mVolume >= 0) mDriver.SetVolumeElsewhere(mId, mVolume);
  }
  VolumeKept(const VolumeKept&) = delete;
  VolumeKept& operator=(const VolumeKept&) = delete;

 private:
  PluginLaunchDriver& mDriver;
  std::string mId;
  float mVolume;
};

}  // namespace

std::vector<PluginLaunchParam> BothDirections(const std::string& name,
                                              const std::function<std::unique_ptr<PluginLaunchDriver>()>& make) {
  return {{name, make, "output"}, {name, make, "input"}};
}

std::string PluginLaunchName(const testing::TestParamInfo<PluginLaunchParam>& info) {
  return info.param.name + (info.param.direction == "input" ? "Input" : "Output");
}

void PluginProcess::SetUp() {
  mDirection = GetParam().direction;
  mDriver = GetParam().make();
  mDriver->SetUp(mDirection);
  if (IsSkipped() || HasFatalFailure()) return;
  mDevices = mDriver->Devices(mDirection);
  ASSERT_EQ(mDevices.size(), 2u) << "the launch has no two " << mDirection << " devices";
  mToggle = {kToggleAction, mDirection + "-toggle", mDevices[0], mDevices[1]};
  mSet = {kSetAction, mDirection + "-set", mDevices[1], ""};
  mPlugin = mDriver->Launch(mHost.Port());
  ASSERT_TRUE(mHost.WaitForRegistration("UUID-1", mDriver->StartTimeout()));
}

void PluginProcess::TearDown() {
  if (mDriver) mDriver->Restore();
  if (!mPlugin) return;
  EXPECT_TRUE(mPlugin->Running()) << "the plugin ended during the test";
  // The host closing ends it cleanly, the backend's threads and connection included.
  mHost.Close();
  EXPECT_EQ(mPlugin->WaitForExit(mDriver->StartTimeout()), 0);
  const std::string errors = mPlugin->Stderr();
  if (HasFailure() && !errors.empty()) std::cerr << "the plugin's stderr:\n" << errors;
}

json PluginProcess::Payload(const Key& key, int state) const {
  return {{"settings",
           {{"direction", mDirection},
            {"role", "default"},
            {"primary", key.primary},
            {"secondary", key.secondary},
            {"matchStrategy", "ID"}}},
          {"state", state}};
}

void PluginProcess::Show(const std::vector<Key>& keys) {
  for (const Key& key : keys) mHost.SendEvent("willAppear", key.action, key.context, Payload(key));
}

void PluginProcess::Press(const Key& key, int state) {
  mHost.SendEvent("keyDown", key.action, key.context, Payload(key, state));
  mHost.SendEvent("keyUp", key.action, key.context, Payload(key, state));
}

int PluginProcess::LastState(const std::string& context) const {
  const auto messages = mHost.Messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (IsCommand(*it, "setState", context)) return it->at("payload").value("state", -1);
  }
  return -1;
}

void PluginProcess::ExpectStates(const std::vector<std::pair<Key, int>>& expected) const {
  for (const auto& [key, state] : expected) {
    EXPECT_TRUE(Eventually([&, s = state, c = key.context] { return LastState(c) == s; }))
        << key.context << " shows " << LastState(key.context) << ", not " << state;
  }
}

void PluginProcess::ExpectDefault(const std::string& id) const {
  EXPECT_TRUE(Eventually([&] { return mDriver->DefaultElsewhere(mDirection) == id; }))
      << "the default is " << mDriver->DefaultElsewhere(mDirection) << ", not " << id;
}

HostKey PluginProcess::VolumeDial() const {
  HostKey dial{kVolumeAction, mDirection + "-dial", {{"direction", mDirection}}};
  dial.controller = "Encoder";
  return dial;
}

std::vector<std::string> PluginProcess::StripValues(const std::string& context) const {
  std::vector<std::string> values;
  for (const json& message : mHost.Messages()) {
    if (const auto feedback = CommandFeedback(message, context)) values.push_back(feedback->value("value", ""));
  }
  return values;
}

void PluginProcess::ExpectVolume(const std::string& id, long percent) const {
  EXPECT_TRUE(Eventually([&] { return std::lround(mDriver->VolumeElsewhere(id) * 100) == percent; }))
      << id << " is at " << mDriver->VolumeElsewhere(id) << ", not " << percent << " %";
}

TEST_P(PluginProcess, RegistersWithTheLaunchValues) {
  ASSERT_FALSE(mHost.Frames().empty());
  EXPECT_EQ(mHost.Frames().front(), R"({"event":"registerPlugin","uuid":"UUID-1"})");
}

TEST_P(PluginProcess, KeysShowTheDefaultAndFollowChangesMadeElsewhere) {
  Show({mToggle, mSet});
  ExpectStates({{mToggle, 0}, {mSet, 1}});
  // A set key of the other direction on its default, where the launch has that direction.
  const std::string other = mDirection == "input" ? "output" : "input";
  const std::vector<std::string> others = mDriver->Devices(other);
  const Key otherSet{kSetAction, other + "-set", others.empty() ? "" : others.front(), ""};
  if (!others.empty()) {
    json payload = Payload(otherSet);
    payload["settings"]["direction"] = other;
    mHost.SendEvent("willAppear", otherSet.action, otherSet.context, payload);
    ExpectStates({{otherSet, 0}});
  }
  // The set key's device, saved by ID alone, is completed from the device list.
  const auto completed = mHost.WaitForMessage([&](const json& m) { return IsCommand(m, "setSettings", mSet.context); });
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->at("payload").at("primary").value("displayName", ""), mDriver->DisplayName(mDevices[1]));

  mDriver->SetDefaultElsewhere(mDirection, mDevices[1]);
  ExpectStates({{mToggle, 1}, {mSet, 0}});
  mDriver->SetDefaultElsewhere(mDirection, mDevices[0]);
  ExpectStates({{mToggle, 0}, {mSet, 1}});
  // Neither change touched the key of the other direction.
  if (!others.empty()) {
    EXPECT_EQ(LastState(otherSet.context), 0);
  }
}

TEST_P(PluginProcess, PressesMakeTheirDeviceTheDefault) {
  Show({mToggle, mSet});
  ExpectStates({{mToggle, 0}, {mSet, 1}});
  const std::string cannot = mDriver->CannotSetDefault();
  if (!cannot.empty()) {
    // The press changes nothing but shows the alert, and the plugin runs on and follows the next
    // change.
    RecordProperty("limit", cannot);
    Press(mSet, 1);
    ASSERT_TRUE(mHost.WaitForMessage([&](const json& m) { return IsCommand(m, "showAlert", mSet.context); })) << cannot;
    EXPECT_EQ(mDriver->DefaultElsewhere(mDirection), mDevices[0]) << cannot;
    EXPECT_EQ(LastState(mSet.context), 1);
    mDriver->SetDefaultElsewhere(mDirection, mDevices[1]);
    ExpectStates({{mToggle, 1}, {mSet, 0}});
    return;
  }
  struct Step {
    Key key;
    int shownState;  // the state the host sends with the press
    std::string becomes;
    int toggleState;
    int setState;
  };
  const Step steps[] = {
      {mToggle, 0, mDevices[1], 1, 0},
      {mToggle, 1, mDevices[0], 0, 1},
      {mSet, 1, mDevices[1], 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key.context + " pressed in state " + std::to_string(step.shownState));
    Press(step.key, step.shownState);
    ExpectStates({{mToggle, step.toggleState}, {mSet, step.setState}});
    ExpectDefault(step.becomes);
  }
}

TEST_P(PluginProcess, ACycleKeyMovesTheDefaultAlongItsList) {
  const std::string cannot = mDriver->CannotSetDefault();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  // The missing device is skipped; the list wraps around.
  const json cycle = {
      {"settings", {{"direction", mDirection}, {"devices", {mDevices[1], mDriver->MissingDevice(mDirection), mDevices[0]}}}},
      {"state", 0}};
  mHost.SendEvent("willAppear", kCycleAction, "cycle", cycle);
  ExpectStates({{{kCycleAction, "cycle", "", ""}, 0}});
  for (const std::string& next : {mDevices[1], mDevices[0], mDevices[1]}) {
    SCOPED_TRACE(next);
    const auto before = mHost.Messages().size();
    mHost.SendEvent("keyUp", kCycleAction, "cycle", cycle);
    EXPECT_TRUE(Eventually([&] {
      const auto messages = mHost.Messages();
      for (std::size_t i = before; i < messages.size(); ++i)
        if (IsCommand(messages[i], "setState", "cycle")) return true;
      return false;
    }));
    EXPECT_EQ(LastState("cycle"), 0);
    ExpectDefault(next);
  }
}

TEST_P(PluginProcess, AMuteKeyFollowsMuteChangesAndTheDefault) {
  const std::string cannot = mDriver->CannotMuteElsewhere();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  for (const std::string& id : mDevices) mDriver->SetMuteElsewhere(id, false);
  const json mute = {{"settings", {{"direction", mDirection}}}, {"state", 0}};
  const Key key{kMuteAction, "mute", "", ""};
  mHost.SendEvent("willAppear", kMuteAction, "mute", mute);
  ExpectStates({{key, 0}});

  mDriver->SetMuteElsewhere(mDevices[0], true);
  ExpectStates({{key, 1}});
  mHost.SendEvent("keyUp", kMuteAction, "mute", mute);
  ExpectStates({{key, 0}});
  EXPECT_TRUE(Eventually([&] { return !mDriver->MuteElsewhere(mDevices[0]); }));

  // The default moves to a muted device: the key shows that one's mute, and presses act on it.
  mDriver->SetMuteElsewhere(mDevices[1], true);
  mDriver->SetDefaultElsewhere(mDirection, mDevices[1]);
  ExpectStates({{key, 1}});
  mHost.SendEvent("keyUp", kMuteAction, "mute", mute);
  ExpectStates({{key, 0}});
  EXPECT_TRUE(Eventually([&] { return !mDriver->MuteElsewhere(mDevices[1]); }));
  EXPECT_FALSE(mDriver->MuteElsewhere(mDevices[0]));
}

// A dial of the volume action on the default: it shows the volume, a turn changes it as the system
// reads it, a change made elsewhere reaches the strip, and a push and a touch mute and unmute.
TEST_P(PluginProcess, AVolumeDialTurnsTheDefaultsVolumeAndFollowsIt) {
  for (const std::string& cannot : {mDriver->CannotChangeVolumeElsewhere(), mDriver->CannotMuteElsewhere()}) {
    if (!cannot.empty()) GTEST_SKIP() << cannot;
  }
  const std::string& device = mDevices[0];
  const VolumeKept kept(*mDriver, device);
  mDriver->SetMuteElsewhere(device, false);
  mDriver->SetVolumeElsewhere(device, 0.5f);
  const HostKey dial = VolumeDial();
  const auto strip = [&](const json& members) {
    return mHost.WaitForMessage([&](const json& m) { return IsFeedback(m, dial.context, members); }).has_value();
  };
  mHost.Send(KeyEvent("willAppear", dial, "DEVICE"));
  EXPECT_TRUE(strip({{"value", "50 %"}, {"indicator", 50}}));

  mHost.Send(DialRotateEvent(dial, "DEVICE", 3));
  ExpectVolume(device, 56);
  EXPECT_TRUE(strip({{"value", "56 %"}}));
  mDriver->SetVolumeElsewhere(device, 0.3f);
  EXPECT_TRUE(strip({{"value", "30 %"}, {"indicator", 30}}));
  mHost.Send(DialRotateEvent(dial, "DEVICE", -2, true));
  ExpectVolume(device, 26);

  mHost.Send(DialPushEvent("dialDown", dial, "DEVICE"));
  mHost.Send(DialPushEvent("dialUp", dial, "DEVICE"));
  EXPECT_TRUE(Eventually([&] { return mDriver->MuteElsewhere(device); }));
  EXPECT_TRUE(strip({{"value", "Muted"}}));
  mHost.Send(TouchTapEvent(dial, "DEVICE"));
  EXPECT_TRUE(Eventually([&] { return !mDriver->MuteElsewhere(device); }));
  ExpectStates({{{kVolumeAction, dial.context, "", ""}, 0}});
  EXPECT_EQ(StripValues(dial.context).back(), "26 %");
}

// Where the system refuses every volume set, a dial still shows the volume it reports, and a turn is
// the dial's alert, with the strip back on what the system has.
TEST_P(PluginProcess, AVolumeDialTheSystemWillNotTurnShowsTheAlert) {
  const std::string refused = mDriver->RefusesVolumeSets();
  if (refused.empty()) GTEST_SKIP() << "the system carries out volume sets here";
  RecordProperty("limit", refused);
  const HostKey dial = VolumeDial();
  mHost.Send(KeyEvent("willAppear", dial, "DEVICE"));
  const auto first = mHost.WaitForMessage([&](const json& m) { return CommandFeedback(m, dial.context).has_value(); });
  ASSERT_TRUE(first.has_value());
  const std::string shown = CommandFeedback(*first, dial.context)->value("value", "");
  EXPECT_NE(shown.find(" %"), std::string::npos) << shown;

  mHost.Send(DialRotateEvent(dial, "DEVICE", -3));
  EXPECT_TRUE(mHost.WaitForMessage([&](const json& m) { return IsCommand(m, "showAlert", dial.context); }));
  EXPECT_TRUE(Eventually([&] { return StripValues(dial.context).back() == shown; }))
      << "the strip goes back to the volume the system has, not " << StripValues(dial.context).back();
}

// Detents sent as fast as the host sends them: the device ends at the start plus all of them, and
// the strip, which shows each target at once, never goes back to a volume the turn has passed.
TEST_P(PluginProcess, AFastSpinEndsWhereTheUserStopped) {
  const std::string cannot = mDriver->CannotChangeVolumeElsewhere();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const std::string& device = mDevices[0];
  const VolumeKept kept(*mDriver, device);
  mDriver->SetVolumeElsewhere(device, 0.2f);
  const HostKey dial = VolumeDial();
  mHost.Send(KeyEvent("willAppear", dial, "DEVICE"));
  ASSERT_TRUE(mHost.WaitForMessage([&](const json& m) { return IsFeedback(m, dial.context, {{"value", "20 %"}}); }));
  constexpr int kDetents = 30;
  for (int i = 0; i < kDetents; ++i) mHost.Send(DialRotateEvent(dial, "DEVICE", 1));
  ExpectVolume(device, 20 + 2 * kDetents);
  ASSERT_TRUE(mHost.WaitForMessage([&](const json& m) { return IsFeedback(m, dial.context, {{"value", "80 %"}}); }));
  const std::vector<std::string> values = StripValues(dial.context);
  for (std::size_t i = 1; i < values.size(); ++i) {
    EXPECT_LE(std::stoi(values[i - 1]), std::stoi(values[i])) << "the strip went back from " << values[i - 1];
  }
  EXPECT_EQ(values.back(), "80 %");
}
