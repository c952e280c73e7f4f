// The real velloran executable under the test host, on a real sound server: the process suite
// (PluginProcessSuite.h) with pactl as the change made elsewhere, and what only this launch has: the
// plugin outlives a restart of the server, and a volume dial spun past full ends on the server's
// volume its turns lead to, a turn that comes while a set is on its way kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostProtocol.h"
#include "PluginLaunch.h"
#include "PluginProcessSuite.h"
#include "PulseDriver.h"
#include "SoundServer.h"
#include "TestHost.h"

using Halvane::Audio::AudioDeviceDirection;
using nlohmann::json;

namespace {

// Reconnecting waits out the backoff, which grows to a few seconds while the server is gone.
constexpr std::chrono::seconds kReconnectWait{15};

AudioDeviceDirection DirectionOf(const std::string& direction) {
  return direction == "input" ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
}
std::string NameOf(const std::string& id) { return id.substr(id.find('/') + 1); }

// velloran on the server the test command started, shared by the tests of its kind; or, for a test
// that stops and starts it, on a private one of its own.
class PulseLaunch : public PluginLaunchDriver {
 public:
  explicit PulseLaunch(bool privateServer = false) : mPrivate(privateServer) {}
  ~PulseLaunch() override {
    if (!mServer) return;
    if (mPreviousServer.empty()) {
      unsetenv("PULSE_SERVER");
    } else {
      setenv("PULSE_SERVER", mPreviousServer.c_str(), 1);
    }
  }

  void SetUp(const std::string&) override {
    if (mPrivate) {
      const std::string kind = RequestedServerKind();
      if (kind.empty() || !TestCommandStartedServer()) {
        GTEST_SKIP() << "no " << (kind.empty() ? "sound" : kind) << " server started by the test command";
      }
      if (const char* previous = std::getenv("PULSE_SERVER")) mPreviousServer = previous;
      mServer = std::make_unique<PrivateSoundServer>(kind);
      ASSERT_TRUE(mServer->Start()) << "no private " << kind << " server";
      // pactl here and velloran both talk to this server, until the test ends.
      setenv("PULSE_SERVER", mServer->Address().c_str(), 1);
    } else {
      RequireSoundServer();
      if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
    }
    // Both defaults on the first device, nothing muted. The plugin does not run yet, so waiting for
    // the server here cannot cost it an event.
    PulseDriver driver;
    for (const char* direction : {"output", "input"}) {
      for (const std::string& id : Devices(direction)) driver.SetMuteElsewhere(id, false);
      driver.SetDefaultElsewhere(DirectionOf(direction), Devices(direction).front());
      ASSERT_EQ(DefaultElsewhere(direction), Devices(direction).front());
    }
  }

  std::unique_ptr<ChildProcess> Launch(int port) override {
    const char* server = std::getenv("PULSE_SERVER");
    EXPECT_NE(server, nullptr);
    return LaunchPlugin({BuiltExecutable("velloran")}, port, "UUID-1", HostInfo(),
                        {{"PULSE_SERVER", server != nullptr ? server : ""}});
  }

  std::vector<std::string> Devices(const std::string& direction) override {
    return PulseDriver().KnownDevices(DirectionOf(direction));
  }
  // velloran_output_2 is "Velloran Output 2".
  std::string DisplayName(const std::string& id) override {
    const std::string name = NameOf(id);
    std::string display = "Velloran " + std::string(id.rfind("input/", 0) == 0 ? "Input" : "Output") + " ";
    return display + name.substr(name.rfind('_') + 1);
  }

  // pactl alone, with no wait: on PipeWire a client polling while the default changes can cost the
  // plugin its event (see ExpectDefault).
  void SetDefaultElsewhere(const std::string& direction, const std::string& id) override {
    ASSERT_EQ(Pactl({"set-default-" + Word(direction), NameOf(id)}).status, 0);
  }
  std::string DefaultElsewhere(const std::string& direction) override {
    return PulseDriver().DefaultElsewhere(DirectionOf(direction));
  }
  void SetMuteElsewhere(const std::string& id, bool muted) override {
    ASSERT_EQ(Pactl({"set-" + Word(id.substr(0, id.find('/'))) + "-mute", NameOf(id), muted ? "1" : "0"}).status, 0);
  }
  bool MuteElsewhere(const std::string& id) override { return PulseDriver().MuteElsewhere(id); }
  std::string CannotMuteElsewhere() const override { return {}; }
  void SetVolumeElsewhere(const std::string& id, float volume) override { PulseDriver().SetVolumeElsewhere(id, {volume}); }
  float VolumeElsewhere(const std::string& id) override {
    const std::vector<float> channels = PulseDriver().VolumeElsewhere(id);
    return channels.empty() ? -1 : *std::max_element(channels.begin(), channels.end());
  }
  std::string CannotChangeVolumeElsewhere() const override { return {}; }

  PrivateSoundServer& Server() { return *mServer; }

 private:
  bool mPrivate;
  std::unique_ptr<PrivateSoundServer> mServer;
  std::string mPreviousServer;

  static std::string Word(const std::string& direction) { return direction == "input" ? "source" : "sink"; }
};

INSTANTIATE_TEST_SUITE_P(Pulse, PluginProcess,
                         testing::ValuesIn(BothDirections("Pulse", [] { return std::make_unique<PulseLaunch>(); })),
                         PluginLaunchName);

class VelloranServerRestart : public PluginProcess {
 protected:
  PrivateSoundServer& Server() { return static_cast<PulseLaunch&>(*mDriver).Server(); }

  // How many commands so far are of this event for this context, or log lines with these words.
  int Count(const char* event, const std::string& context) const {
    int count = 0;
    for (const json& m : mHost.Messages()) count += m.value("event", "") == event && m.value("context", "") == context;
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
};

TEST_P(VelloranServerRestart, ThePluginOutlivesTheServerAndFollowsTheNextChange) {
  Show({mToggle, mSet});
  ExpectStates({{mToggle, 0}, {mSet, 1}});

  Server().Stop();
  // With the server gone the toggle's other device is not there: the key says so, and the plugin runs on.
  Press(mToggle, 0);
  ASSERT_TRUE(mHost.WaitForMessage([&](const json& m) {
    return m.value("event", "") == "showAlert" && m.value("context", "") == mToggle.context;
  }));
  EXPECT_TRUE(mPlugin->Running());
  // The host's log hears of the loss once, however many presses and retries find no server.
  Press(mToggle, 0);
  EXPECT_TRUE(Eventually([&] { return Count("showAlert", mToggle.context) == 2; }));
  EXPECT_EQ(Logged("Lost the connection to the sound server"), 1);

  // Back again, the plugin reports the new server's default to every key; the set key's state, which
  // comes whatever the default is, tells that it is connected.
  mHost.ClearFrames();
  ASSERT_TRUE(Server().Start());
  ASSERT_TRUE(mHost.WaitForMessage(
      [&](const json& m) { return m.value("event", "") == "setState" && m.value("context", "") == mSet.context; },
      kReconnectWait));
  const auto expectKeysShow = [this](const std::string& id) {
    ExpectStates({{mToggle, id == mDevices[0] ? 0 : 1}, {mSet, id == mDevices[1] ? 0 : 1}});
  };
  const std::string restarted = mDriver->DefaultElsewhere(mDirection);
  expectKeysShow(restarted);
  const std::string other = restarted == mDevices[0] ? mDevices[1] : mDevices[0];

  // It follows the next change.
  mDriver->SetDefaultElsewhere(mDirection, other);
  expectKeysShow(other);
  // And the log hears of the return once.
  EXPECT_TRUE(Eventually([&] { return Logged("The sound server is back") == 1; }));
  EXPECT_EQ(Logged("Lost the connection"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PrivateServer, VelloranServerRestart,
    testing::Values(PluginLaunchParam{"Pulse", [] { return std::make_unique<PulseLaunch>(true); }, "output"}),
    PluginLaunchName);

// A mute key on a chosen device that goes muted and comes back unmuted (its module unloaded, then
// loaded again): the key shows the device as it comes back, and follows its mute from then on.
using VelloranReplug = PluginProcess;

TEST_P(VelloranReplug, AMuteKeyShowsItsDeviceAsItComesBack) {
  const std::string name = "velloran_plug_replugged";
  const std::string id = "output/" + name;
  std::string module = LoadNullDevice(AudioDeviceDirection::Output, name, "");
  ASSERT_FALSE(module.empty());
  mDriver->SetMuteElsewhere(id, true);
  const Key key{kMuteAction, "mute", id, ""};
  mHost.SendEvent("willAppear", kMuteAction, "mute", Payload(key));
  ExpectStates({{key, 1}});

  ASSERT_TRUE(UnloadModule(module));
  module = LoadNullDevice(AudioDeviceDirection::Output, name, "");
  ASSERT_FALSE(module.empty());
  ASSERT_FALSE(mDriver->MuteElsewhere(id));
  ExpectStates({{key, 0}});
  mDriver->SetMuteElsewhere(id, true);
  ExpectStates({{key, 1}});
  UnloadModule(module);
}

// A mute key that appears, and is pressed, while its device is not there: once the device's module
// is loaded, the key follows its mute, and a press mutes it.
TEST_P(VelloranReplug, AMuteKeyMadeWhileItsDeviceIsAwayFollowsItOnceItComes) {
  const std::string name = "velloran_plug_later";
  const std::string id = "output/" + name;
  const Key key{kMuteAction, "mute", id, ""};
  mHost.SendEvent("willAppear", kMuteAction, "mute", Payload(key));
  ExpectStates({{key, 0}});
  Press(key, 0);
  EXPECT_TRUE(mHost.WaitForMessage(
      [](const json& m) { return m.value("event", "") == "showAlert" && m.value("context", "") == "mute"; }));

  const std::string module = LoadNullDevice(AudioDeviceDirection::Output, name, "");
  ASSERT_FALSE(module.empty());
  mDriver->SetMuteElsewhere(id, true);
  ExpectStates({{key, 1}});
  mDriver->SetMuteElsewhere(id, false);
  ExpectStates({{key, 0}});
  Press(key, 0);
  ExpectStates({{key, 1}});
  EXPECT_TRUE(Eventually([&] { return mDriver->MuteElsewhere(id); }));
  UnloadModule(module);
}

INSTANTIATE_TEST_SUITE_P(Pulse, VelloranReplug,
                         testing::Values(PluginLaunchParam{"Pulse", [] { return std::make_unique<PulseLaunch>(); }, "output"}),
                         PluginLaunchName);

// A volume dial on the suite's first device, chosen by its ID, turning 2 % a tick, spun faster than
// the server sets. The suite's own spin turns one tick at a time up from the middle; this one turns
// several ticks a turn, past full and back, on every channel the server has.
class VelloranSpin : public PluginProcess {
 protected:
  static constexpr int kStep = 2;

  void SetUp() override {
    PluginProcess::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mDial = {kVolumeAction, mDirection + "-dial",
             {{"direction", mDirection}, {"primary", mDevices[0]}, {"step", kStep}}};
    mDial.controller = "Encoder";
    mVolumeBefore = mDriver->VolumeElsewhere(mDevices[0]);
  }
  // The device's volume as it was, for the tests after this one on the shared server.
  void TearDown() override {
    if (mVolumeBefore >= 0) mDriver->SetVolumeElsewhere(mDevices[0], mVolumeBefore);
    PluginProcess::TearDown();
  }

  // The device's volume as pactl reads it (get-sink-volume, get-source-volume): the percent of
  // every channel, which a set keeps together.
  std::vector<int> VolumeElsewhere() const {
    std::vector<int> percents;
    for (const float channel : PulseDriver().VolumeElsewhere(mDevices[0])) {
      percents.push_back(static_cast<int>(std::lround(channel * 100)));
    }
    return percents;
  }

  // The percents the dial's strip was given, in order.
  std::vector<int> Strip() const {
    std::vector<int> percents;
    for (const std::string& value : StripValues(mDial.context)) {
      const auto sign = value.find(" %");
      if (sign != std::string::npos && sign > 0) percents.push_back(std::stoi(value.substr(0, sign)));
    }
    return percents;
  }
  int Shown() const {
    const auto strip = Strip();
    return strip.empty() ? -1 : strip.back();
  }

  HostKey mDial;
  float mVolumeBefore = -1;
};

TEST_P(VelloranSpin, ASpinPastFullEndsWhereItsTurnsLeadAndTheStripShowsEachTurnInOrder) {
  mDriver->SetVolumeElsewhere(mDevices[0], 0.5f);
  mHost.Send(KeyEvent("willAppear", mDial, "DEVICE"));
  ASSERT_TRUE(Eventually([&] { return Shown() == 50; })) << "the strip shows " << Shown();
  const std::size_t shownBefore = Strip().size();

  // Up past full, where it rests at 100 %, then down and up by turns, all sent at once; each turn
  // is held within 0 to 100 %.
  std::vector<int> targets{50};
  int target = 50;
  for (int i = 0; i < 150; ++i) {
    static const int kUp[] = {3, 1, 2};
    static const int kDown[] = {-2, 1, -1, -1, 2, -2, 1};
    const int ticks = i < 45 ? kUp[i % 3] : kDown[(i - 45) % 7];
    mHost.Send(DialRotateEvent(mDial, "DEVICE", ticks));
    target = std::clamp(target + ticks * kStep, 0, 100);
    targets.push_back(target);
  }
  ASSERT_EQ(target, 40);
  const std::vector<int> everyChannel(2, target);
  EXPECT_TRUE(Eventually([&] { return VolumeElsewhere() == everyChannel; }))
      << "pactl reads " << testing::PrintToString(VolumeElsewhere()) << ", not " << target << " %";
  EXPECT_TRUE(Eventually([&] { return Shown() == target; })) << "the strip shows " << Shown();

  // From the 50 % it started at, each turn showed where it led at once, and nothing else came
  // between: no set on its way, nor the server's word of one, showed a volume the dial had left.
  // Repeats of the percent shown count once.
  const auto collapsed = [](std::vector<int> percents) {
    percents.erase(std::unique(percents.begin(), percents.end()), percents.end());
    return percents;
  };
  const std::vector<int> strip = Strip();
  EXPECT_EQ(collapsed({strip.begin() + static_cast<long>(shownBefore) - 1, strip.end()}), collapsed(targets));
}

INSTANTIATE_TEST_SUITE_P(Pulse, VelloranSpin,
                         testing::ValuesIn(BothDirections("Pulse", [] { return std::make_unique<PulseLaunch>(); })),
                         PluginLaunchName);

// A turn that comes while the set of the turn before is on its way: when that set is done, the strip
// keeps the later turn's volume, and the server gets it next. A private server, frozen meanwhile,
// holds the first set on its way for as long as the test needs.
class VelloranHeldSet : public VelloranSpin {
 protected:
  PrivateSoundServer& Server() { return static_cast<PulseLaunch&>(*mDriver).Server(); }
};

TEST_P(VelloranHeldSet, ATurnWhileASetIsOnItsWayIsKeptWhenThatSetIsDone) {
  mDriver->SetVolumeElsewhere(mDevices[0], 0.5f);
  mHost.Send(KeyEvent("willAppear", mDial, "DEVICE"));
  ASSERT_TRUE(Eventually([&] { return Shown() == 50; })) << "the strip shows " << Shown();
  const std::size_t shownBefore = Strip().size();

  Server().Pause();
  mHost.Send(DialRotateEvent(mDial, "DEVICE", 1));
  EXPECT_TRUE(Eventually([&] { return Shown() == 52; })) << "the strip shows " << Shown();
  mHost.Send(DialRotateEvent(mDial, "DEVICE", 1));
  EXPECT_TRUE(Eventually([&] { return Shown() == 54; })) << "the strip shows " << Shown();
  Server().Resume();

  const std::vector<int> everyChannel(2, 54);
  EXPECT_TRUE(Eventually([&] { return VolumeElsewhere() == everyChannel; }))
      << "pactl reads " << testing::PrintToString(VolumeElsewhere());
  // The set of 52 % done, then the one of 54 %: the strip never went back to 52 %.
  EXPECT_TRUE(Eventually([&] { return Shown() == 54; })) << "the strip shows " << Shown();
  std::vector<int> strip = Strip();
  strip.erase(strip.begin(), strip.begin() + static_cast<long>(shownBefore));
  strip.erase(std::unique(strip.begin(), strip.end()), strip.end());
  EXPECT_EQ(strip, (std::vector<int>{52, 54}));
}

INSTANTIATE_TEST_SUITE_P(
    PrivateServer, VelloranHeldSet,
    testing::Values(PluginLaunchParam{"Pulse", [] { return std::make_unique<PulseLaunch>(true); }, "output"}),
    PluginLaunchName);

}  // namespace
