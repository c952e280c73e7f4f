// The mute key on the plugin in process: presses, mute changes made elsewhere, a key that follows
// the default.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KeyTitle.h"
#include "PluginFixture.h"
#include "SimMachine.h"

namespace {

using namespace plugin_test;
using MuteKeys = KeyMachine;

TEST_F(MuteKeys, MutePresses) {
  struct Case {
    const char* name;
    json settings;
    Commands expected;
    AudioObjectID device;
    Direction direction;
    std::optional<bool> mutedAfter;
  };
  const Case cases[] = {
      {"unmuted: mutes", MuteSettings(kSpeakers), {SetState("", 1)}, 41, Direction::Output, true},
      {"muted: unmutes", MuteSettings(kHeadphones), {SetState("", 0)}, 43, Direction::Output, false},
      {"the default output", MuteSettings(""), {SetState("", 1)}, 41, Direction::Output, true},
      {"the default input", MuteSettings("", "input"), {SetState("", 1)}, 52, Direction::Input, true},
      {"no mute control", MuteSettings(kLineOut), {ShowAlert("")}, 45, Direction::Output, std::nullopt},
      {"not connected", MuteSettings(kDock), {ShowAlert("")}, 44, Direction::Output, false},
      {"no default", Settings("", "", "output", "ID", "communication"), {ShowAlert("")}, 41, Direction::Output, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "mute" + std::to_string(n++);
    const auto before = CoreAudioSim::IsMuted(c.device, c.direction);
    Send("willAppear", kMuteAction, context, Payload(c.settings));
    Sent();
    Send("keyUp", kMuteAction, context, Press(c.settings, 0));
    Commands expected = c.expected;
    for (json& command : expected) command["context"] = context;
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(CoreAudioSim::IsMuted(c.device, c.direction), c.mutedAfter);

    Send("willDisappear", kMuteAction, context, json());
    if (before) CoreAudioSim::SetMute(c.device, c.direction, *before);
    Sent();
  }
}

TEST_F(MuteKeys, MuteKeysFollowMuteChangesMadeElsewhere) {
  Send("willAppear", kMuteAction, "speakers", Payload(MuteSettings(kSpeakers)));
  Send("willAppear", kMuteAction, "headphones", Payload(MuteSettings(kHeadphones)));
  Send("willAppear", kMuteAction, "line", Payload(MuteSettings(kLineOut)));
  EXPECT_EQ(Sent(), (Commands{SetState("speakers", 0), SetState("headphones", 1), SetState("line", 0)}));
  CoreAudioSim::SetMute(41, Direction::Output, true);
  EXPECT_EQ(Sent(), Commands{SetState("speakers", 1)});
  CoreAudioSim::SetMute(43, Direction::Output, false);
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 0)});
  // A key that went stops listening.
  Send("willDisappear", kMuteAction, "speakers", json());
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::SetMute(41, Direction::Output, false);
  EXPECT_EQ(Sent(), Commands{});
  // A default change concerns only keys that follow the default.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), Commands{});
}

TEST_F(MuteKeys, AMuteKeyThatFollowsTheDefaultMovesWithIt) {
  Send("willAppear", kMuteAction, "default", Payload(MuteSettings("")));
  EXPECT_EQ(Sent(), Commands{SetState("default", 0)});
  EXPECT_EQ(Faces(), Commands{SetTitle("default", KeyTitle("Internal Speakers"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), Commands{SetState("default", 1)});
  EXPECT_EQ(Faces(), Commands{SetTitle("default", KeyTitle("H1 device"))});
  // The old default is no longer its device; the new one is.
  CoreAudioSim::SetMute(41, Direction::Output, true);
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::SetMute(43, Direction::Output, false);
  EXPECT_EQ(Sent(), Commands{SetState("default", 0)});
  Send("keyUp", kMuteAction, "default", Press(MuteSettings(""), 0));
  EXPECT_EQ(Sent(), Commands{SetState("default", 1)});
  EXPECT_EQ(CoreAudioSim::IsMuted(43, Direction::Output), true);
  EXPECT_EQ(CoreAudioSim::IsMuted(41, Direction::Output), true);
}

// Presses, mute changes and default moves from elsewhere at once: the key ends showing the mute of
// the device that is the default at the end.
TEST_F(MuteKeys, MuteNotificationsRacePresses) {
  Send("willAppear", kMuteAction, "default", Payload(MuteSettings("")));
  Sent();
  std::thread elsewhere([] {
    for (int i = 0; i < 100; ++i) {
      CoreAudioSim::SetMute(i % 3 ? 41 : 43, Direction::Output, i % 2 == 0);
      if (i % 10 == 0) CoreAudioSim::SetDefaultDevice(Direction::Output, i % 20 ? 43 : 41);
    }
  });
  for (int i = 0; i < 100; ++i) Send("keyUp", kMuteAction, "default", Press(MuteSettings(""), 0));
  elsewhere.join();
  const auto commands = Sent();
  ASSERT_FALSE(commands.empty());
  const AudioObjectID device = CoreAudioSim::DefaultDevice(Direction::Output);
  EXPECT_EQ(commands.back(), SetState("default", *CoreAudioSim::IsMuted(device, Direction::Output) ? 1 : 0));
}


// The headphones as SetUp makes them, with the mute they come back with.
CoreAudioSim::DeviceSpec Headphones(bool muted) {
  CoreAudioSim::DeviceSpec device = SimDevice(43, Direction::Output, "USBHeadphones-1", "Acme", "H1", "", 1);
  device.Scope(Direction::Output).mute = muted;
  return device;
}

// A device unplugged and plugged back in: the key shows the mute it comes back with, and follows it.
TEST_F(MuteKeys, AKeyShowsItsDeviceAsItComesBack) {
  Send("willAppear", kMuteAction, "headphones", Payload(MuteSettings(kHeadphones)));
  Send("willAppear", kMuteAction, "speakers", Payload(MuteSettings(kSpeakers)));
  EXPECT_EQ(Sent(), (Commands{SetState("headphones", 1), SetState("speakers", 0)}));
  CoreAudioSim::RemoveDevice(43);
  Sent();
  CoreAudioSim::AddDevice(Headphones(false));
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 0)});
  CoreAudioSim::SetMute(43, Direction::Output, true);
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 1)});
  // Back as it went: nothing to show.
  CoreAudioSim::RemoveDevice(43);
  CoreAudioSim::AddDevice(Headphones(true));
  EXPECT_EQ(Sent(), Commands{});
}

// A key that appears while its device is away starts to follow it when it comes.
TEST_F(MuteKeys, AKeyFollowsADeviceThatCameAfterIt) {
  const json settings = MuteSettings(kHeadphones);  // stored while the headphones were there
  CoreAudioSim::RemoveDevice(43);
  Sent();
  Send("willAppear", kMuteAction, "headphones", Payload(settings));
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 0)});
  Send("keyUp", kMuteAction, "headphones", Press(settings, 0));
  EXPECT_EQ(Sent(), Commands{ShowAlert("headphones")});

  CoreAudioSim::AddDevice(Headphones(true));
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 1)});
  CoreAudioSim::SetMute(43, Direction::Output, false);
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 0)});
  Send("keyUp", kMuteAction, "headphones", Press(settings, 0));
  EXPECT_EQ(Sent(), Commands{SetState("headphones", 1)});
  EXPECT_EQ(CoreAudioSim::IsMuted(43, Direction::Output), true);
}

}  // namespace
