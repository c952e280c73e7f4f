// The volume key on the plugin in process, on a dial and on a key: turns and presses, push and touch,
// changes made elsewhere, the device the key follows, devices it cannot turn; and the spin rule: a
// fast turn shows its target at once and ends where the user stopped, with one set on its way at a
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostProtocol.h"
#include "KeyTitle.h"
#include "PluginFixture.h"
#include "VolumeKey.h"
#include "VolumeSetter.h"

namespace {

using namespace plugin_test;

// The volume action with the mute key's device choice: "" follows the default.
json VolumeSettings(const std::string& device, std::optional<double> step = std::nullopt,
                    const char* direction = "output") {
  json settings = Settings(device, "", direction);
  if (step) settings["step"] = *step;
  return settings;
}

json Strip(const std::string& context, const std::string& name, const std::string& value, int indicator) {
  return SetFeedback(context, {{"indicator", indicator}, {"title", StripTitle(name)}, {"value", value}});
}

const json kTriggers = {{"rotate", "Volume"}, {"push", "Mute or unmute"}, {"touch", "Mute or unmute"},
                        {"longTouch", "Mute or unmute"}};

std::optional<float> VolumeOf(AudioObjectID device, Direction direction = Direction::Output) {
  return CoreAudioSim::ElementVolume(device, direction, kAudioObjectPropertyElementMain);
}
void SetVolume(AudioObjectID device, float volume, Direction direction = Direction::Output) {
  CoreAudioSim::SetElementVolume(device, direction, kAudioObjectPropertyElementMain, volume);
}
// Volumes compared in whole percent, as the key shows them.
long Percent(std::optional<float> volume) { return volume ? std::lround(*volume * 100) : -1; }

// The key machine with main-element volumes: the speakers at 50 %, the headphones at 30 %, the dock
// (nothing plugged in) at 60 %, the microphone at 80 %; the line out has no volume control.
class VolumeKeys : public KeyMachine {
 protected:
  void SetUp() override {
    KeyMachine::SetUp();
    SetVolume(41, 0.5f);
    SetVolume(43, 0.3f);
    SetVolume(44, 0.6f);
    SetVolume(52, 0.8f, Direction::Input);
    Sent();
  }

  // The values a dial's strip showed, in order.
  static std::vector<std::string> StripValues(const Commands& commands, const std::string& context) {
    std::vector<std::string> values;
    for (const json& command : commands) {
      if (const auto feedback = CommandFeedback(command, context)) values.push_back(feedback->value("value", ""));
    }
    return values;
  }
};

TEST(VolumeRules, StepsClampAndText) {
  struct Case {
    float from;
    double percent;
    std::optional<float> to;
  };
  const Case cases[] = {
      {0.5f, 2, 0.52f},   {0.5f, -2, 0.48f},  {0.5f, 0, std::nullopt},
      {0.99f, 2, 1.0f},   {1.0f, 2, std::nullopt},  // full stays full
      {0.01f, -2, 0.0f},  {0.0f, -2, std::nullopt},
      {0.5f, 500, 1.0f},  {0.5f, -500, 0.0f},
      // A boost made elsewhere is never raised, nor cut to full by a turn up; down starts from full.
      {1.3f, 2, std::nullopt}, {1.3f, -2, 0.98f}, {1.3f, -200, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.percent));
    const auto to = SteppedVolume(c.from, c.percent);
    ASSERT_EQ(to.has_value(), c.to.has_value());
    if (to) {
      EXPECT_NEAR(*to, *c.to, 1e-6);
    }
  }

  ButtonSettings settings;
  EXPECT_EQ(VolumeStep(settings, true), 2);
  EXPECT_EQ(VolumeStep(settings, false), 5);
  for (const auto& [stored, dial, key] : {std::tuple{10.0, 10.0, 10.0}, {-10.0, 10.0, -10.0}, {0.5, 0.5, 0.5},
                                          {500.0, 100.0, 100.0}, {-500.0, 100.0, -100.0}, {0.0, 2.0, 5.0},
                                          {std::nan(""), 2.0, 5.0}}) {
    SCOPED_TRACE(stored);
    settings.step = stored;
    EXPECT_EQ(VolumeStep(settings, true), dial);
    EXPECT_EQ(VolumeStep(settings, false), key);
  }

  EXPECT_EQ(VolumeText(0.42f), "42 %");
  EXPECT_EQ(VolumeText(0.41999f), "42 %");
  EXPECT_EQ(VolumeText(0.0f), "0 %");
  EXPECT_EQ(VolumeText(1.3f), "130 %");
}

TEST_F(VolumeKeys, ADialShowsItsDeviceOnItsStripAndAKeyInItsTitle) {
  Send("willAppear", kVolumeAction, "dial", Dial(VolumeSettings("")));
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 0), Strip("dial", "Internal Speakers", "50 %", 50),
                              SetTriggerDescription("dial", kTriggers)}));
  // A dial's title is its strip's: no setTitle.
  EXPECT_EQ(Faces(), Commands{});

  Send("willAppear", kVolumeAction, "key", Payload(VolumeSettings(kHeadphones)));
  EXPECT_EQ(Sent(), Commands{SetState("key", 1)});
  EXPECT_EQ(Faces(), Commands{SetTitle("key", KeyTitle("H1 device", 2) + "\nMuted")});
  Send("willAppear", kVolumeAction, "unnamed", Payload(WithoutName(VolumeSettings(kSpeakers))));
  Sent();
  EXPECT_EQ(Faces(), Commands{SetTitle("unnamed", "50 %")});
  Send("willAppear", kVolumeAction, "dial", Dial(WithoutName(VolumeSettings(kMic, std::nullopt, "input"))));
  const Commands sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], SetFeedback("dial", {{"indicator", 80}, {"title", ""}, {"value", "80 %"}}));
}

// One row per plugin: a volume asked and not yet set would carry over to the next row's device.
struct TurnCase {
  const char* name;
  float from;
  std::optional<double> step;
  std::vector<int> turns;
  long to;  // percent
};

class VolumeTurns : public VolumeKeys, public testing::WithParamInterface<TurnCase> {};

TEST_P(VolumeTurns, StepByTheirDetentsAndStopAtTheEnds) {
  const TurnCase& c = GetParam();
  SetVolume(41, c.from);
  const json settings = VolumeSettings(kSpeakers, c.step);
  Send("willAppear", kVolumeAction, "dial", Dial(settings));
  Sent();
  for (const int ticks : c.turns) Send("dialRotate", kVolumeAction, "dial", Turn(settings, ticks));
  EXPECT_TRUE(Eventually([&] { return Percent(VolumeOf(41)) == c.to; })) << Percent(VolumeOf(41));
  const auto values = StripValues(Sent(), "dial");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), std::to_string(c.to) + " %");
}

INSTANTIATE_TEST_SUITE_P(
    Dial, VolumeTurns,
    testing::Values(TurnCase{"ADetentUp", 0.5f, std::nullopt, {1}, 52},
                    TurnCase{"ThreeDetentsDownAtOnce", 0.5f, std::nullopt, {-3}, 44},
                    TurnCase{"TurnsAddUp", 0.5f, std::nullopt, {2, 3, -1}, 58},
                    TurnCase{"ItsOwnStep", 0.5f, 10, {1}, 60},
                    TurnCase{"ANegativeStepOnlyItsSize", 0.5f, -10, {1}, 60},
                    TurnCase{"StopsAtFull", 0.97f, std::nullopt, {2}, 100},
                    TurnCase{"BackFromFull", 0.97f, std::nullopt, {2, -1}, 98},
                    TurnCase{"StopsAtSilence", 0.03f, std::nullopt, {-2}, 0},
                    TurnCase{"AStepPast100Is100", 0.5f, 500, {-1}, 0}),
    [](const testing::TestParamInfo<TurnCase>& row) { return std::string(row.param.name); });

// New settings for a dial need not name its controller: it stays a dial.
TEST_F(VolumeKeys, NewSettingsKeepADialADial) {
  Send("willAppear", kVolumeAction, "dial", Dial(VolumeSettings(kSpeakers)));
  Sent();
  Send("didReceiveSettings", kVolumeAction, "dial", Payload(VolumeSettings(kHeadphones)));
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 1), Strip("dial", "H1 device", "Muted", 30),
                              SetTriggerDescription("dial", kTriggers)}));
  EXPECT_EQ(Faces(), Commands{});
}

TEST_F(VolumeKeys, APushOrATouchMutesAndUnmutes) {
  const json settings = VolumeSettings(kSpeakers);
  Send("willAppear", kVolumeAction, "dial", Dial(settings));
  Sent();
  Send("dialDown", kVolumeAction, "dial", Dial(settings));
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 1), Strip("dial", "Internal Speakers", "Muted", 50)}));
  EXPECT_EQ(CoreAudioSim::IsMuted(41, Direction::Output), true);
  Send("dialUp", kVolumeAction, "dial", Dial(settings));
  EXPECT_EQ(Sent(), Commands{});
  // Turning changes the volume and leaves the mute.
  Send("dialRotate", kVolumeAction, "dial", Turn(settings, 1, true));
  EXPECT_TRUE(Eventually([] { return Percent(VolumeOf(41)) == 52; }));
  EXPECT_EQ(CoreAudioSim::IsMuted(41, Direction::Output), true);
  Sent();
  for (const bool hold : {false, true}) {
    Send("touchTap", kVolumeAction, "dial", Touch(settings, hold));
    EXPECT_EQ(Sent(), (Commands{SetState("dial", hold ? 1 : 0),
                                Strip("dial", "Internal Speakers", hold ? "Muted" : "52 %", 52)}));
  }
}

TEST_F(VolumeKeys, ChangesMadeElsewhereReachTheStripAndTheTitle) {
  Send("willAppear", kVolumeAction, "dial", Dial(VolumeSettings(kSpeakers)));
  Send("willAppear", kVolumeAction, "key", Payload(VolumeSettings(kSpeakers)));
  Sent();
  Faces();
  SetVolume(41, 0.25f);
  EXPECT_EQ(Sent(), Commands{Strip("dial", "Internal Speakers", "25 %", 25)});
  EXPECT_EQ(Faces(), Commands{SetTitle("key", KeyTitle("Internal Speakers", 2) + "\n25 %")});
  CoreAudioSim::SetMute(41, Direction::Output, true);
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 1), Strip("dial", "Internal Speakers", "Muted", 25), SetState("key", 1)}));
  // Another device's change is not theirs.
  SetVolume(43, 0.9f);
  EXPECT_EQ(Sent(), Commands{});
}

TEST_F(VolumeKeys, ADialThatFollowsTheDefaultMovesWithIt) {
  const json settings = VolumeSettings("");
  Send("willAppear", kVolumeAction, "dial", Dial(settings));
  Sent();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 1), Strip("dial", "H1 device", "Muted", 30)}));
  Send("dialRotate", kVolumeAction, "dial", Turn(settings, -5));
  EXPECT_TRUE(Eventually([] { return Percent(VolumeOf(43)) == 20; }));
  EXPECT_EQ(Percent(VolumeOf(41)), 50);
  // The old default's changes are no longer its.
  SetVolume(41, 0.1f);
  EXPECT_EQ(StripValues(Sent(), "dial"), std::vector<std::string>{"Muted"});
}

TEST_F(VolumeKeys, ADeviceThatCannotBeTurnedGivesTheAlert) {
  struct Case {
    const char* name;
    json settings;
  };
  const Case cases[] = {
      {"no volume control", VolumeSettings(kLineOut)},
      {"not connected", VolumeSettings(kDock)},
      {"no default", Settings("", "", "output", "ID", "communication")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "dial" + std::to_string(n++);
    Send("willAppear", kVolumeAction, context, Dial(c.settings));
    Sent();
    Send("dialRotate", kVolumeAction, context, Turn(c.settings, 1));
    EXPECT_EQ(Sent(), Commands{ShowAlert(context)});
    Send("keyUp", kVolumeAction, context, Press(c.settings, 0));
    EXPECT_EQ(Sent(), Commands{ShowAlert(context)});
  }
  EXPECT_EQ(VolumeOf(45), std::nullopt);
  EXPECT_EQ(Percent(VolumeOf(44)), 60);
  // The line out has no mute control either.
  Send("dialDown", kVolumeAction, "dial0", Dial(VolumeSettings(kLineOut)));
  EXPECT_EQ(Sent(), Commands{ShowAlert("dial0")});

  // A device that went while the key shows it.
  const json headphones = VolumeSettings(kHeadphones);  // stored while they were there
  Send("willAppear", kVolumeAction, "gone", Dial(headphones));
  Sent();
  CoreAudioSim::RemoveDevice(43);
  Sent();
  Send("dialRotate", kVolumeAction, "gone", Turn(headphones, 1));
  EXPECT_EQ(Sent(), Commands{ShowAlert("gone")});
}

struct PressCase {
  const char* name;
  std::optional<double> step;
  long to;
};

class VolumePresses : public VolumeKeys, public testing::WithParamInterface<PressCase> {};

// The title shows the volume asked at once.
TEST_P(VolumePresses, StepByTheKeysStep) {
  const PressCase& c = GetParam();
  const json settings = VolumeSettings(kSpeakers, c.step);
  Send("willAppear", kVolumeAction, "key", Payload(settings));
  Sent();
  Faces();
  Send("keyUp", kVolumeAction, "key", Press(settings, 0));
  EXPECT_EQ(Faces(), Commands{SetTitle("key", KeyTitle("Internal Speakers", 2) + "\n" + std::to_string(c.to) + " %")});
  EXPECT_TRUE(Eventually([&] { return Percent(VolumeOf(41)) == c.to; }));
}

INSTANTIATE_TEST_SUITE_P(Key, VolumePresses,
                         testing::Values(PressCase{"Default", std::nullopt, 55}, PressCase{"Negative", -5, 45},
                                         PressCase{"Own", 12, 62}, PressCase{"DownToSilence", -80, 0}),
                         [](const testing::TestParamInfo<PressCase>& row) { return std::string(row.param.name); });

// Other keys hold their stored settings as they were: no step is written for them.
TEST_F(VolumeKeys, OnlyAStepChosenIsStored) {
  json settings = Settings(kSpeakers);
  settings["primary"] = kSpeakers;  // by ID alone: completed and written back
  Send("willAppear", kVolumeAction, "key", Payload(settings));
  const Commands sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["event"], "setSettings");
  EXPECT_FALSE(sent.back()["payload"].contains("step"));
  settings["step"] = 7;
  Send("willAppear", kVolumeAction, "key", Payload(settings));
  EXPECT_EQ(Sent().back()["payload"]["step"], 7);
}

// ---- The spin rule ----

// The set behind a gate: a set waits there until the test opens it or lets one through (made, or
// failing), and the test sees each one asked. The setter tells a set's end before it takes the next
// ask, so once the next set waits at the gate, the plugin has been handed the end of the one before.
class Gate {
 public:
  void operator()(const std::string& id, float volume) {
    std::unique_lock<std::mutex> lock(mMutex);
    mAsked.push_back(volume);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mOpen || mFailures > 0 || mPasses > 0; });
    --mWaiting;
    if (mFailures > 0) {
      --mFailures;
      throw Halvane::Audio::device_error("the service failed");
    }
    if (!mOpen) --mPasses;
    lock.unlock();
    Halvane::Audio::SetAudioDeviceVolume(id, volume);
    lock.lock();
    ++mDone;
    mChanged.notify_all();
  }
  // Waits until `count` sets were asked, the last of them waiting at the gate.
  bool WaitForAsked(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, TestHost::kWait, [&] { return mAsked.size() >= count && mWaiting > 0; });
  }
  // Waits until `count` sets went through and were made.
  bool WaitForDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, TestHost::kWait, [&] { return mDone >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  void FailOne() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mFailures;
    mChanged.notify_all();
  }
  void PassOne() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mPasses;
    mChanged.notify_all();
  }
  std::vector<float> Asked() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAsked;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<float> mAsked;
  int mWaiting = 0;
  int mFailures = 0;
  int mPasses = 0;
  std::size_t mDone = 0;
  bool mOpen = false;
};

class VolumeSpins : public VolumeKeys {
 protected:
  void SetUp() override {
    mSetVolume = [this](const std::string& id, float volume) { mGate(id, volume); };
    VolumeKeys::SetUp();
  }
  void TearDown() override {
    mGate.Open();
    VolumeKeys::TearDown();
  }
  Gate mGate;
};

TEST_F(VolumeSpins, AFastSpinShowsItsTargetAtOnceAndEndsWhereTheUserStopped) {
  const json settings = VolumeSettings(kSpeakers);
  Send("willAppear", kVolumeAction, "dial", Dial(settings));
  Sent();
  // The first set waits at the gate while the spin goes on: each detent shows at once.
  Send("dialRotate", kVolumeAction, "dial", Turn(settings, 1));
  ASSERT_TRUE(mGate.WaitForAsked(1));
  for (int i = 0; i < 9; ++i) Send("dialRotate", kVolumeAction, "dial", Turn(settings, i % 3 == 2 ? 2 : 1));
  const std::vector<std::string> shown = {"52 %", "54 %", "56 %", "60 %", "62 %", "64 %", "68 %", "70 %", "72 %", "76 %"};
  EXPECT_EQ(StripValues(Sent(), "dial"), shown);
  // A change told meanwhile (the set on its way, or one made elsewhere) does not move the strip back.
  SetVolume(41, 0.2f);
  EXPECT_EQ(Sent(), Commands{});
  // The set on its way is made; the latest target, asked meanwhile, is what the strip keeps showing.
  mGate.PassOne();
  ASSERT_TRUE(mGate.WaitForAsked(2));
  EXPECT_EQ(Sent(), Commands{});
  // Then one set of the latest target; nothing between.
  mGate.Open();
  ASSERT_TRUE(mGate.WaitForDone(2));
  EXPECT_TRUE(Eventually([] { return Percent(VolumeOf(41)) == 76; }));
  const std::vector<float> asked = mGate.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(Percent(asked[0]), 52);
  EXPECT_EQ(Percent(asked[1]), 76);
  // Nothing waits any more: the next change elsewhere shows as it is.
  SetVolume(41, 0.4f);
  EXPECT_TRUE(mHost.WaitForMessage([](const json& m) { return IsFeedback(m, "dial", {{"value", "40 %"}}); }));
}

// The target a spin ends on is start + detents × step, whichever way and however fast it turns (short
// of the ends).
TEST_F(VolumeSpins, ManyDetentsEndOnTheirSum) {
  mGate.Open();
  SetVolume(41, 0.1f);
  const json settings = VolumeSettings(kSpeakers, 1);
  Send("willAppear", kVolumeAction, "dial", Dial(settings));
  Sent();
  int sum = 0;
  for (int i = 0; i < 200; ++i) {
    const int ticks = i % 5 == 4 ? -2 : 1;  // +1 +1 +1 +1 -2: 2 up every five
    sum += ticks;
    Send("dialRotate", kVolumeAction, "dial", Turn(settings, ticks));
  }
  ASSERT_EQ(sum, 80);
  EXPECT_TRUE(Eventually([] { return Percent(VolumeOf(41)) == 90; })) << Percent(VolumeOf(41));
  const auto values = StripValues(Sent(), "dial");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), "90 %");
  EXPECT_LE(mGate.Asked().size(), 200u);
}

// Two dials on one device share its target; a failed set is the alert of both, and the strips then
// show the device as it is.
TEST_F(VolumeSpins, AFailedSetIsTheAlertOfEveryDialOfTheDevice) {
  const json settings = VolumeSettings(kSpeakers);
  Send("willAppear", kVolumeAction, "a", Dial(settings));
  Send("willAppear", kVolumeAction, "b", Dial(VolumeSettings("")));
  Sent();
  Send("dialRotate", kVolumeAction, "a", Turn(settings, 1));
  ASSERT_TRUE(mGate.WaitForAsked(1));
  Send("dialRotate", kVolumeAction, "b", Turn(VolumeSettings(""), 2));
  EXPECT_EQ(StripValues(Sent(), "b"), (std::vector<std::string>{"52 %", "56 %"}));
  mGate.FailOne();  // the first set fails; the second, of 56 %, waits
  ASSERT_TRUE(mGate.WaitForAsked(2));
  EXPECT_TRUE(Eventually([&] {
    const auto messages = mHost.Messages();
    return std::count(messages.begin(), messages.end(), ShowAlert("a")) == 1 &&
           std::count(messages.begin(), messages.end(), ShowAlert("b")) == 1;
  }));
  mGate.Open();
  ASSERT_TRUE(mGate.WaitForDone(1));
  EXPECT_TRUE(Eventually([] { return Percent(VolumeOf(41)) == 56; }));
  const Commands sent = Sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const json& m) { return m.value("event", "") == "logMessage"; }), 1);
}

TEST(VolumeSetter, OneSetAtATimeAndTheLatestAskWins) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  std::vector<std::pair<std::string, float>> sets;
  std::vector<VolumeSetter::Result> results;
  {
    VolumeSetter setter(
        [&](const VolumeSetter::Result& result) {
          std::lock_guard<std::mutex> lock(mutex);
          results.push_back(result);
          changed.notify_all();
        },
        [&](const std::string& id, float volume) {
          std::unique_lock<std::mutex> lock(mutex);
          sets.emplace_back(id, volume);
          most = std::max(most, ++running);
          changed.notify_all();
          changed.wait(lock, [&] { return open; });
          --running;
          if (volume < 0) throw std::runtime_error("refused");
        });
    setter.Set("a", 0.1f, 1);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !sets.empty(); }));
    }
    // While "a" is on its way: "a" asked three times, "b" twice, "c" once failing.
    setter.Set("a", 0.2f, 2);
    setter.Set("b", 0.5f, 3);
    setter.Set("a", 0.3f, 4);
    setter.Set("c", -1.0f, 5);
    setter.Set("b", 0.6f, 6);
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      changed.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return results.size() == 4; }));
  }
  const std::vector<std::pair<std::string, float>> expected = {{"a", 0.1f}, {"a", 0.3f}, {"b", 0.6f}, {"c", -1.0f}};
  EXPECT_EQ(sets, expected);
  EXPECT_EQ(most, 1);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].failure, VolumeSetter::Failure::None);
  EXPECT_EQ(results[1].request, 4u);
  EXPECT_EQ(results[2].request, 6u);
  EXPECT_EQ(results[3].failure, VolumeSetter::Failure::Service);
  EXPECT_EQ(results[3].what, "refused");
}

}  // namespace
