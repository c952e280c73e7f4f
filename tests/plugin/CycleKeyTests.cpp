// The cycle key on the plugin in process: where a press steps to, and what the key shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CycleKey.h"
#include "KeyTitle.h"
#include "PluginFixture.h"

namespace {

using namespace plugin_test;
using CycleKeys = KeyMachine;

TEST_F(CycleKeys, CycleNotificationsRacePresses) {
  const json cycle = CycleSettings({kSpeakers, kHeadphones});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones)));
  Sent();
  std::thread elsewhere([] {
    for (int i = 0; i < 100; ++i) CoreAudioSim::SetDefaultDevice(Direction::Output, i % 3 ? 45 : 43);
  });
  for (int i = 0; i < 100; ++i) Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
  elsewhere.join();
  const auto commands = Sent();

  const AudioObjectID finalDefault = CoreAudioSim::DefaultDevice(Direction::Output);
  json lastCycle, lastSet;
  for (const json& command : commands) (command["context"] == "cycle" ? lastCycle : lastSet) = command;
  EXPECT_EQ(lastCycle, SetState("cycle", finalDefault == 45 ? 1 : 0));
  EXPECT_EQ(lastSet, SetState("set", finalDefault == 43 ? 0 : 1));
}

TEST(CycleKeyRules, NextEntry) {
  const auto connected = [](const std::string& id) { return id != "gone"; };
  const std::vector<std::string> list = {"a", "b", "gone", "c"};
  EXPECT_EQ(NextCycleEntry(list, "a", connected), 1);
  EXPECT_EQ(NextCycleEntry(list, "b", connected), 3);  // skips what is not connected
  EXPECT_EQ(NextCycleEntry(list, "c", connected), 0);  // wraps around
  EXPECT_EQ(NextCycleEntry(list, "other", connected), 0);
  EXPECT_EQ(NextCycleEntry(list, "", connected), 0);
  EXPECT_EQ(NextCycleEntry({"gone", "b"}, "b", connected), 1);  // the default itself, when only it is left
  EXPECT_EQ(NextCycleEntry({"gone", "", "gone"}, "x", connected), -1);
  EXPECT_EQ(NextCycleEntry({}, "a", connected), -1);
  EXPECT_EQ(NextCycleEntry({"a", "b", "a"}, "a", connected), 1);  // from the first time it is listed
  EXPECT_EQ(NextCycleEntry({"a", "b", "a"}, "b", connected), 2);
  // Entries that are the default again do not move it.
  EXPECT_EQ(NextCycleEntry({"a", "a", "b"}, "a", connected), 2);
  EXPECT_EQ(NextCycleEntry({"a", "a", "gone"}, "a", connected), 0);  // only the default is left
  // From the entry the key shows while it is the default; from the default's first entry otherwise.
  EXPECT_EQ(NextCycleEntry({"a", "b", "a", "c"}, "a", connected, 2), 3);
  EXPECT_EQ(NextCycleEntry({"a", "b", "a", "c"}, "a", connected, 1), 1);
  EXPECT_EQ(NextCycleEntry({"a", "b", "a", "c"}, "a", connected, 7), 1);
  // Back: the previous connected entry, the last when the default is none of them.
  EXPECT_EQ(NextCycleEntry(list, "a", connected, -1, -1), 3);
  EXPECT_EQ(NextCycleEntry(list, "c", connected, -1, -1), 1);
  EXPECT_EQ(NextCycleEntry(list, "b", connected, -1, -1), 0);
  EXPECT_EQ(NextCycleEntry(list, "other", connected, -1, -1), 3);
  EXPECT_EQ(NextCycleEntry({"a", "b", "a", "c"}, "a", connected, 2, -1), 1);
  EXPECT_EQ(NextCycleEntry({"gone", "b"}, "b", connected, -1, -1), 1);
  EXPECT_EQ(CycleEntryOf({"a", "b", "a"}, "a", 2), 2);
  EXPECT_EQ(CycleEntryOf({"a", "b", "a"}, "a", 1), 0);
  EXPECT_EQ(CycleEntryOf({"a", "b", "a"}, "", 0), -1);
}

TEST_F(CycleKeys, CyclePresses) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    AudioObjectID defaultBefore;
    Commands expected;  // the pressed key's
    AudioObjectID defaultAfter;
  };
  const std::vector<std::string> three = {kSpeakers, kHeadphones, kLineOut};
  const Case cases[] = {
      {"first to second", three, 41, {SetState("", 0)}, 43},
      {"second to third", three, 43, {SetState("", 0)}, 45},
      {"wraps around", three, 45, {SetState("", 0)}, 41},
      {"default not listed", {kHeadphones, kLineOut}, 41, {SetState("", 0)}, 43},
      {"skips one not connected", {kSpeakers, kDock, kHeadphones}, 41, {SetState("", 0)}, 43},
      {"first connected when not listed", {kDock, kLineOut}, 41, {SetState("", 0)}, 45},
      {"only the default connected", {kDock, kSpeakers}, 41, {SetState("", 0)}, 41},
      {"none connected", {kDock}, 41, {ShowAlert("")}, 41},
      {"steps past a repeat of the default", {kSpeakers, kSpeakers, kHeadphones}, 41, {SetState("", 0)}, 43},
      {"steps past repeats to the first other", {kSpeakers, kHeadphones, kSpeakers}, 45, {SetState("", 0)}, 41},
      {"empty list", {}, 41, {}, 41},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "cycle" + std::to_string(n++);
    CoreAudioSim::SetDefaultDevice(Direction::Output, c.defaultBefore);
    Send("willAppear", kCycleAction, context, Payload(CycleSettings(c.list)));
    Sent();
    Send("keyUp", kCycleAction, context, Press(CycleSettings(c.list), 0));
    Commands expected = c.expected;
    for (json& command : expected) command["context"] = context;
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), c.defaultAfter);
    Send("willDisappear", kCycleAction, context, json());
  }
}

// A cycle key shows state 0 and the name of the default while it is one of its list; other keys
// hear of its press through the default's change.
TEST_F(CycleKeys, CycleKeysShowWhichOfTheirListIsTheDefault) {
  const json cycle = CycleSettings({kHeadphones, kLineOut});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones)));
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 1), SetState("set", 1)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("set", KeyTitle("H1 device"))});

  Send("keyUp", kCycleAction, "cycle", Press(cycle, 1));
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 0), SetState("set", 0)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", KeyTitle("H1 device"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Sent(), (Commands{SetState("set", 1)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", KeyTitle("Line device"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 1), SetState("set", 1)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", "")});
}

// Repeats in the list: a press goes on from the entry the key stepped to, so every entry comes in
// its turn, and never stays on the default.
TEST_F(CycleKeys, APressGoesOnFromTheEntryItSteppedTo) {
  const json cycle = CycleSettings({kSpeakers, kHeadphones, kSpeakers, kLineOut});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Sent();
  for (const AudioObjectID expected : {43u, 41u, 45u, 41u, 43u}) {
    Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
    EXPECT_EQ(Sent(), Commands{SetState("cycle", 0)});
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), expected);
  }
}

// Under fuzzy matching an entry that is gone stands for a present device with its names: one that
// stands for the default is stepped past like a repeat.
TEST_F(CycleKeys, AFuzzyEntryThatMatchesTheDefaultIsSteppedPast) {
  json gone = Listed(kSpeakers);
  gone["id"] = "output/OldSpeakers";
  json cycle = CycleSettings({});
  cycle["matchStrategy"] = "Fuzzy";
  cycle["devices"] = json::array({Listed(kSpeakers), gone, Listed(kHeadphones)});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Sent();
  Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
  EXPECT_EQ(Sent(), Commands{SetState("cycle", 0)});
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 43u);
  Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
  EXPECT_EQ(Sent(), Commands{SetState("cycle", 0)});
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 41u);
}

// Each entry that names no device is left out with a line in the host's log; the rest of the list
// works: the key has its state, a press steps on, and where no entry left is connected a press is
// the alert.
TEST_F(CycleKeys, AnEntryThatNamesNoDeviceIsSkipped) {
  const json bad = json::array({5, nullptr, json::object(), json{{"id", 7}}});
  const auto logs = [](const Commands& sent) {
    std::vector<std::string> lines;
    for (const json& command : sent) {
      if (command.value("event", "") == "logMessage") lines.push_back(command["payload"]["message"]);
    }
    return lines;
  };
  const auto others = [](const Commands& sent) {
    Commands rest;
    for (const json& command : sent) {
      if (command.value("event", "") != "logMessage") rest.push_back(command);
    }
    return rest;
  };
  struct Case {
    const char* name;
    std::vector<json> devices;  // before the bad entries, which follow
    Commands shown;
    Commands pressed;
    AudioObjectID defaultAfter;
  };
  const Case cases[] = {
      {"steps on", {Listed(kSpeakers), Listed(kHeadphones)}, {SetState("", 0)}, {SetState("", 0)}, 43},
      {"none connected", {Listed(kDock)}, {SetState("", 1)}, {ShowAlert("")}, 41},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "cycle" + std::to_string(n++);
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    json cycle = CycleSettings({});
    for (const json& device : c.devices) cycle["devices"].push_back(device);
    for (const json& entry : bad) cycle["devices"].push_back(entry);
    const std::size_t first = c.devices.size() + 1;
    for (const bool press : {false, true}) {
      Send(press ? "keyUp" : "willAppear", kCycleAction, context, press ? Press(cycle, 0) : Payload(cycle));
      const Commands sent = Sent();
      const auto lines = logs(sent);
      ASSERT_EQ(lines.size(), bad.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("Left out entry " + std::to_string(first + i) + " of a key's device list"),
                  std::string::npos)
            << lines[i];
      }
      Commands expected = press ? c.pressed : c.shown;
      for (json& command : expected) command["context"] = context;
      EXPECT_EQ(others(sent), expected);
    }
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), c.defaultAfter);
    Send("willDisappear", kCycleAction, context, json());
  }
}

// On a dial: right the next device of the list, left the previous one; the strip names the default,
// also one that is none of the list.
TEST_F(CycleKeys, ADialTurnsThroughTheList) {
  const json cycle = CycleSettings({kSpeakers, kHeadphones, kLineOut});
  Send("willAppear", kCycleAction, "dial", Dial(cycle));
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 0), SetFeedback("dial", {{"title", StripTitle("Internal Speakers")}}),
                              SetTriggerDescription("dial", {{"rotate", "Next or previous device"}})}));
  struct Step {
    int ticks;
    AudioObjectID becomes;
    const char* name;
  };
  for (const Step& step : {Step{1, 43, "H1 device"}, Step{-1, 41, "Internal Speakers"}, Step{-1, 45, "Line device"},
                           Step{2, 43, "H1 device"}}) {
    SCOPED_TRACE(step.ticks);
    Send("dialRotate", kCycleAction, "dial", Turn(cycle, step.ticks));
    EXPECT_EQ(Sent(), (Commands{SetState("dial", 0), SetFeedback("dial", {{"title", StripTitle(step.name)}})}));
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), step.becomes);
  }
  // A push or a touch does nothing here.
  Send("dialDown", kCycleAction, "dial", Dial(cycle));
  Send("touchTap", kCycleAction, "dial", Touch(cycle));
  EXPECT_EQ(Sent(), Commands{});
  // The default moves elsewhere, out of the list.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 44);
  EXPECT_EQ(Sent(), (Commands{SetState("dial", 1), SetFeedback("dial", {{"title", StripTitle("Dock device")}})}));
  EXPECT_EQ(Faces(), Commands{});
}

}  // namespace
