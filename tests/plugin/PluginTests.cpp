// The plugin in process (PluginOnTestHost.h): set and toggle keys, notifications, titles, images
// and settings pages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KeyTitle.h"
#include "PluginFixture.h"

namespace {

using namespace plugin_test;

// A set key shows 0 when its primary device is the default and 1 when it is not. A toggle key
// shows 0 for its primary, 1 for its secondary and an alert for neither. Settings that are missing
// or have a null device draw no answer.
TEST_F(Plugin, AppearingKeysShowTheirState) {
  struct Case {
    const char* event;
    const char* action;
    json payload;
    Commands expected;
  };
  // The default output is the speakers throughout. A toggle key with the speakers as both devices
  // gets 0, so the primary is compared first. The set key with direction input and the speakers
  // gets 1, since it is compared with the default input, the microphone.
  const Case cases[] = {
      {"willAppear", kSetAction, Payload(Settings(kSpeakers)), {SetState("", 0)}},
      {"willAppear", kSetAction, Payload(Settings(kHeadphones)), {SetState("", 1)}},
      {"didReceiveSettings", kSetAction, Payload(Settings(kHeadphones)), {SetState("", 1)}},
      {"willAppear", kToggleAction, Payload(Settings(kSpeakers, kHeadphones)), {SetState("", 0)}},
      {"willAppear", kToggleAction, Payload(Settings(kHeadphones, kSpeakers)), {SetState("", 1)}},
      {"willAppear", kToggleAction, Payload(Settings(kSpeakers, kSpeakers)), {SetState("", 0)}},
      {"willAppear", kToggleAction, Payload(Settings(kHeadphones, kLineOut)), {ShowAlert("")}},
      // Every action but the set action toggles.
      {"willAppear", "com.halvane.velloran.Set", Payload(Settings(kHeadphones, kLineOut)), {ShowAlert("")}},
      {"willAppear", kSetAction, Payload(Settings(kMic, "", "input")), {SetState("", 0)}},
      {"willAppear", kSetAction, Payload(Settings(kSpeakers, "", "input")), {SetState("", 1)}},
      // No device, and no default for the role: the two empty IDs are equal.
      {"willAppear", kSetAction, Payload(Settings("", "", "output", "ID", "communication")), {SetState("", 0)}},
      {"willAppear", kToggleAction, json::object(), {}},
      {"willAppear", kToggleAction, Payload({{"direction", "output"}, {"primary", nullptr}}), {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows use different contexts because the keys are not removed between them. That does no harm
    // here, as no default changes and so the earlier keys have nothing to report.
    const std::string context = "key" + std::to_string(n++);
    SCOPED_TRACE(context + " " + c.payload.dump());
    Send(c.event, c.action, context, c.payload);
    Commands expected = c.expected;
    // The table leaves the context empty because it is known only inside the loop. It is filled in
    // on a copy, since the cases are const.
    for (json& command : expected) command["context"] = context;
    EXPECT_EQ(Sent(), expected);
  }
}

// The keys appear in another order than their contexts sort, so the expected order can come only
// from sorting. The input key, the communication key and the key that disappeared must stay
// silent.
TEST_F(Plugin, TogglePressUpdatesEveryKeyOfThatDirectionAndRoleInContextOrder) {
  Send("willAppear", kSetAction, "b-set", Payload(Settings(kHeadphones)));
  Send("willAppear", kToggleAction, "a-toggle", Payload(Settings(kSpeakers, kHeadphones)));
  Send("willAppear", kSetAction, "c-input", Payload(Settings(kMic, "", "input")));
  Send("willAppear", kSetAction, "d-communication", Payload(Settings(kHeadphones, "", "output", "ID", "communication")));
  Send("willAppear", kSetAction, "e-gone", Payload(Settings(kHeadphones)));
  Send("willDisappear", kSetAction, "e-gone", json());
  // A bare call to Sent throws away what has been sent so far, so that the next comparison sees
  // just the step under test.
  Sent();

  // Pressing down does nothing; the key acts on release.
  Send("keyDown", kToggleAction, "a-toggle", Press(Settings(kSpeakers, kHeadphones), 0));
  EXPECT_EQ(Sent(), Commands{});
  // State 0 means the primary is showing, so the press goes to the secondary, the headphones. That
  // is the toggle key's second device, state 1, and the set key's own device, state 0.
  Send("keyUp", kToggleAction, "a-toggle", Press(Settings(kSpeakers, kHeadphones), 0));
  EXPECT_EQ(Sent(), (Commands{SetState("a-toggle", 1), SetState("b-set", 0)}));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 43u);
}

TEST_F(Plugin, FollowsDefaultsChangedElsewhere) {
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Sent(), Commands{});  // no key yet

  Send("willAppear", kToggleAction, "out", Payload(Settings(kSpeakers, kHeadphones)));
  Send("willAppear", kSetAction, "in", Payload(Settings(kMic, "", "input")));
  Sent();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // The headphones are the toggle key's secondary, hence 1. The input key hears nothing of an
  // output change.
  EXPECT_EQ(Sent(), Commands{SetState("out", 1)});
  CoreAudioSim::SetDefaultDevice(Direction::Input, 53);
  EXPECT_EQ(Sent(), Commands{SetState("in", 1)});
  // Unplugging the default device moves the default on.
  CoreAudioSim::RemoveDevice(43);
  // State 0 shows that the default went to the speakers, the key's primary. The key follows this
  // move just as it follows a chosen one.
  EXPECT_EQ(Sent(), Commands{SetState("out", 0)});
}

TEST_F(Plugin, KeyPresses) {
  struct Case {
    const char* name;
    const char* action;
    json payload;
    Commands expected;
    // Checked beside the messages, because a press that failed must also leave the default where
    // it was.
    AudioObjectID defaultAfter;
  };
  // The speakers are the default before each press.
  const json toggle = Settings(kHeadphones, kLineOut);
  // The toggle settings name two devices that are not the default, so either choice moves it
  // visibly. Whole numbers 1 and 5 choose the primary. Zero, 1.5, the string "1" and no state at
  // all choose the secondary, so a fraction is not cut down to 1 and a string is not converted.
  const Case cases[] = {
      {"toggle, state 0: secondary", kToggleAction, Press(toggle, 0), {SetState("", 1)}, 45},
      {"toggle, state 1: primary", kToggleAction, Press(toggle, 1), {SetState("", 0)}, 43},
      {"toggle, state 5: primary", kToggleAction, Press(toggle, 5), {SetState("", 0)}, 43},
      {"toggle, state 1.5: secondary", kToggleAction, Press(toggle, 1.5), {SetState("", 1)}, 45},
      {"toggle, state \"1\": secondary", kToggleAction, Press(toggle, "1"), {SetState("", 1)}, 45},
      {"toggle, no state: secondary", kToggleAction, Payload(toggle), {SetState("", 1)}, 45},
      {"toggle, no secondary", kToggleAction, Press(Settings(kHeadphones), 0), {}, 41},
      {"toggle, secondary not connected", kToggleAction, Press(Settings(kHeadphones, kDock), 0), {ShowAlert("")}, 41},
      {"toggle, primary not connected", kToggleAction, Press(Settings(kDock, kHeadphones), 1), {ShowAlert("")}, 41},
      {"set, not the default", kSetAction, Press(Settings(kHeadphones), 1), {SetState("", 0)}, 43},
      {"set, already the default", kSetAction, Press(Settings(kSpeakers), 1), {SetState("", 1)}, 41},
      {"set, not connected", kSetAction, Press(Settings(kDock), 0), {SetState("", 1), ShowAlert("")}, 41},
      {"no settings", kSetAction, json{{"state", 1}}, {}, 41},
      {"bad settings", kSetAction, Press({{"direction", "output"}, {"primary", 7}}, 1), {}, 41},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "key" + std::to_string(n++);
    // There is no willAppear before the press: the plugin has to cope with a key it meets for the
    // first time here.
    Send("keyUp", c.action, context, c.payload);
    Commands expected = c.expected;
    for (json& command : expected) command["context"] = context;
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), c.defaultAfter);

    // The key is removed before the default is put back. Left registered, it would answer the
    // default changes of later rows and add messages to their results.
    Send("willDisappear", c.action, context, json());
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    Sent();
  }
}

// A key pressed before it appeared is known from then on, as a toggle key.
TEST_F(Plugin, KeyUpRegistersAnUnknownKey) {
  Send("keyUp", kSetAction, "new", Press(Settings(kSpeakers, kHeadphones), 1));
  EXPECT_EQ(Sent(), Commands{SetState("new", 1)});
  // The line out is neither of the two devices. A set key would answer with state 1, so the alert
  // shows that the key was registered as a toggle key in spite of the action it was pressed with.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Sent(), Commands{ShowAlert("new")});
}

TEST_F(Plugin, RejectedSettingsKeepTheStoredOnes) {
  Send("willAppear", kSetAction, "key", Payload(Settings(kHeadphones)));
  EXPECT_EQ(Sent(), Commands{SetState("key", 1)});
  // A device object holding nothing but an ID is rejected, unlike a plain ID string, which is
  // completed. The press has no effect at all, not even an alert.
  Send("keyUp", kSetAction, "key", Press({{"direction", "output"}, {"primary", {{"id", kLineOut}}}}, 1));
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // State 0 means the headphones are still the key's device. Had the line out been stored, the key
  // would show 1.
  EXPECT_EQ(Sent(), Commands{SetState("key", 0)});
}

TEST_F(Plugin, CompletesDevicesSavedByIDAndWritesThemBackOnce) {
  // The headphones are listed and get completed; the unknown device stays as it was.
  const json byID = {{"direction", "output"}, {"primary", kHeadphones}, {"secondary", "output/Unknown"}};
  // Settings also writes the role and the match strategy, which byID lacks, so the stored result
  // must have these defaults filled in as well.
  json completed = Settings(kHeadphones);
  completed["secondary"] = {{"id", "output/Unknown"}, {"interfaceName", ""}, {"endpointName", ""},
                            {"displayName", ""}, {"direction", "output"}, {"state", "device_not_present"}};

  Send("willAppear", kToggleAction, "key", Payload(byID));
  // The alert comes first because the default, the speakers, is neither device. On appearing the
  // display is sent before the write-back; on a press further down the order is reversed.
  EXPECT_EQ(Sent(), (Commands{ShowAlert("key"), SetSettings("key", completed)}));
  Send("willAppear", kToggleAction, "key", Payload(completed));
  // Settings that are already complete are not written back. Otherwise each write-back that the
  // host returned could cause another.
  EXPECT_EQ(Sent(), Commands{ShowAlert("key")});

  // A key press writes back before anything else it causes.
  Send("keyUp", kSetAction, "key", Press(byID, 0));
  EXPECT_EQ(Sent(), (Commands{SetSettings("key", completed), SetState("key", 0)}));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 43u);
}

TEST_F(Plugin, FindsADeviceReplugedUnderANewID) {
  // Both settings are taken while the headphones are still plugged in, so they hold the old ID
  // together with the names that the Fuzzy strategy can match later.
  const json fuzzy = Settings(kHeadphones, kSpeakers, "output", "Fuzzy");
  const json byID = Settings(kHeadphones, kSpeakers, "output", "ID");
  Send("willAppear", kToggleAction, "fuzzy", Payload(fuzzy));
  Send("willAppear", kToggleAction, "id", Payload(byID));
  EXPECT_EQ(Sent(), (Commands{SetState("fuzzy", 1), SetState("id", 1)}));

  CoreAudioSim::RemoveDevice(43);
  // Same manufacturer, model and jack as the removed headphones, but another ID and another object
  // number: what a strategy that looks past the ID should recognize.
  CoreAudioSim::AddDevice(SimDevice(46, Direction::Output, "USBHeadphones-2", "Acme", "H1", "", 1));
  Sent();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 46);
  // The fuzzy key takes the new device for its primary and shows 0. The ID key finds the default
  // to be neither of its devices and alerts.
  EXPECT_EQ(Sent(), (Commands{SetState("fuzzy", 0), ShowAlert("id")}));

  // Pressed, each key targets what its strategy makes of the saved headphones.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  Sent();
  Send("keyUp", kToggleAction, "id", Press(byID, 1));
  // State 1 asks for the primary, whose ID no longer exists. The default does not move, so the
  // fuzzy key has nothing to show and this alert belongs to the failed press.
  EXPECT_EQ(Sent(), Commands{ShowAlert("id")});
  Send("keyUp", kToggleAction, "fuzzy", Press(fuzzy, 1));
  // This press succeeds, and the default change updates both keys. The alert of the ID key now
  // comes from its display, not from a press.
  EXPECT_EQ(Sent(), (Commands{SetState("fuzzy", 0), ShowAlert("id")}));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 46u);
}

// An audio error while the keys are updated loses that update; the next change updates them again.
TEST_F(Plugin, SurvivesAnAudioErrorDuringAnUpdate) {
  // The contexts are chosen for their order: the fuzzy key is updated first, so its error comes
  // before the set key's turn.
  Send("willAppear", kToggleAction, "a-fuzzy", Payload(Settings(kDock, kSpeakers, "output", "Fuzzy")));
  Send("willAppear", kSetAction, "b-set", Payload(Settings(kHeadphones)));
  EXPECT_EQ(Sent(), (Commands{SetState("a-fuzzy", 1), SetState("b-set", 1)}));

  // Matching by the Fuzzy strategy reads the transport type of the dock, so the failure hits the
  // first key although the dock is not the new default.
  CoreAudioSim::FailWith(44, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeOutput,
                         kAudioHardwareBadDeviceError);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // Without the error the set key would have been sent 0 for the headphones. One failing key ends
  // the whole update, including the keys after it.
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::ClearFailures();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Sent(), (Commands{ShowAlert("a-fuzzy"), SetState("b-set", 1)}));
}

TEST_F(Plugin, AnswersTheDeviceListRequest) {
  // The additional field checks that a request is recognized by its event alone.
  Send("sendToPlugin", kToggleAction, "key", {{"event", "getDeviceList"}, {"other", 1}});
  const auto answers = Sent();
  ASSERT_EQ(answers.size(), 1u);
  const json& answer = answers[0];
  EXPECT_EQ(answer["event"], "sendToPropertyInspector");
  EXPECT_EQ(answer["action"], kToggleAction);
  EXPECT_EQ(answer["context"], "key");
  const json& payload = answer["payload"];
  EXPECT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload["event"], "getDeviceList");
  std::vector<std::string> outputs;
  for (const auto& [id, device] : payload["outputDevices"].items()) outputs.push_back(id);
  // The order is that of the IDs as strings, not the order in which SetUp adds the devices. The
  // dock is in the list although it is not connected.
  EXPECT_EQ(outputs, (std::vector<std::string>{kSpeakers, kDock, kLineOut, kHeadphones}));
  EXPECT_EQ(payload["outputDevices"][kSpeakers],
            (json{{"id", kSpeakers}, {"interfaceName", "Apple Inc./Speakers"}, {"endpointName", "Internal Speakers"},
                  {"displayName", "Internal Speakers"}, {"direction", "output"}, {"state", "connected"}}));
  EXPECT_EQ(payload["inputDevices"].size(), 2u);

  // The event name must match exactly. Other case, a trailing space, a number or no event at all
  // gets no answer rather than an error.
  for (const json& ignored : {json{{"event", "getdevicelist"}}, json{{"event", "getDeviceList "}},
                              json{{"event", 5}}, json::object()}) {
    Send("sendToPlugin", kToggleAction, "key", ignored);
    EXPECT_EQ(Sent(), Commands{}) << ignored.dump();
  }

  CoreAudioSim::RemoveDevice(52);
  CoreAudioSim::RemoveDevice(53);
  Send("sendToPlugin", kToggleAction, "key", {{"event", "getDeviceList"}});
  const auto empty = Sent();
  ASSERT_EQ(empty.size(), 1u);
  // Without devices the list is an empty object, not null or a missing field, so a page can go
  // through it in the same way.
  EXPECT_EQ(empty[0]["payload"]["inputDevices"], json::object());
}

// Key presses and changes made elsewhere at the same time: no race (run under ThreadSanitizer), and
// the keys end up showing the final default.
TEST_F(Plugin, NotificationsRaceKeyPresses) {
  const json toggle = Settings(kSpeakers, kHeadphones);
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  Send("willAppear", kSetAction, "set", Payload(Settings(kLineOut)));
  Sent();

  // This thread moves the default between the speakers and the line out while the presses move it
  // between the speakers and the headphones, so the run may end on any of the three.
  std::thread elsewhere([] {
    for (int i = 0; i < 100; ++i) CoreAudioSim::SetDefaultDevice(Direction::Output, i % 2 ? 41 : 45);
  });
  for (int i = 0; i < 100; ++i) {
    // Two of three messages are presses, and i % 2 alternates the device they ask for. The
    // willAppear in between replaces the key's entry while notifications may be reading it.
    Send(i % 3 ? "keyUp" : "willAppear", kToggleAction, "toggle", Press(toggle, i % 2));
  }
  // Both sides must be done before the messages are collected and the final default is read, or
  // the two might not belong together.
  elsewhere.join();
  const auto commands = Sent();

  const AudioObjectID finalDefault = CoreAudioSim::DefaultDevice(Direction::Output);
  json lastToggle, lastSet;
  // Messages in the middle depend on timing, so just the last one for each key is kept and
  // compared. If a key got none, its value stays null and the comparison fails.
  for (const json& command : commands) (command["context"] == "toggle" ? lastToggle : lastSet) = command;
  EXPECT_EQ(lastToggle, finalDefault == 41   ? SetState("toggle", 0)
                        : finalDefault == 43 ? SetState("toggle", 1)
                                             : ShowAlert("toggle"));
  EXPECT_EQ(lastSet, SetState("set", finalDefault == 45 ? 0 : 1));
}


// ---- What keys show beside their state ----

TEST_F(Plugin, TitlesNameTheDeviceAKeyStandsFor) {
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones)));
  Send("willAppear", kToggleAction, "toggle", Payload(Settings(kSpeakers, kHeadphones)));
  Send("willAppear", kSetAction, "plain", Payload(WithoutName(Settings(kSpeakers))));
  // The headphones have no endpoint name and are called "H1 device". Names break at a space when
  // they are too long for one line: "Mic device" with ten characters stays whole, "Line device"
  // with eleven is split. The key without a name gets no title at all, not an empty one.
  EXPECT_EQ(Faces(), (Commands{SetTitle("set", "H1 device"), SetTitle("toggle", "Internal\nSpeakers")}));

  // A toggle key's title follows the default; a set key keeps its device's name.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), (Commands{SetState("plain", 1), SetState("set", 0), SetState("toggle", 1)}));
  // Sent leaves titles and pictures aside for Faces. The set key's title has not changed, so it is
  // not sent again.
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "H1 device")});
  // Neither of its devices: no name.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "")});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});

  // Turning the name off clears the title; new settings with the name send it again.
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(WithoutName(Settings(kSpeakers, kHeadphones))));
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "")});
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(Settings(kSpeakers, kHeadphones)));
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});
  Send("willAppear", kToggleAction, "toggle", Payload(Settings(kSpeakers, kHeadphones)));
  // An appearing key gets its title even when it is the same as before, while a default change
  // sends a title only when it differs.
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});

  // A device saved by ID alone gets its name once it is completed.
  Send("willAppear", kSetAction, "byID", Payload({{"direction", "output"}, {"primary", kLineOut}}));
  EXPECT_EQ(Faces(), Commands{SetTitle("byID", "Line\ndevice")});
}

// The host reports the title it shows after each change. One the plugin did not send is the
// user's: no title is sent over it until the user clears it.
TEST_F(Plugin, ATitleTheUserTypedIsTheirs) {
  const json toggle = Settings(kSpeakers, kHeadphones);
  const auto titleShown = [&](const std::string& title) {
    Send("titleParametersDidChange", kToggleAction, "toggle",
         {{"settings", toggle}, {"state", 0}, {"title", title}, {"titleParameters", {{"showTitle", true}}}});
    Sent();  // handled before the next change elsewhere
  };
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});
  titleShown("Internal\nSpeakers");  // the host's echo of ours
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "H1 device")});
  // An echo that arrives after a newer title is still ours.
  titleShown("Internal\nSpeakers");
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});

  titleShown("Music");
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), Commands{SetState("toggle", 1)});
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  EXPECT_EQ(Faces(), Commands{});

  // A key that went is new when it comes back; the host reports the user's title for it again.
  Send("willDisappear", kToggleAction, "toggle", json());
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "H1 device")});
  titleShown("Music");
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Faces(), Commands{});

  // Cleared by the user: the key shows its device again.
  titleShown("");
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});
}

// The host reports a title for a key before the key appears, as after a restart of the plugin when
// the key still shows what the earlier run sent: it is not the user's.
TEST_F(Plugin, ATitleReportedBeforeTheKeyAppearsIsNotTheUsers) {
  const json toggle = Settings(kSpeakers, kHeadphones);
  for (const char* title : {"Internal\nSpeakers", "H1 device", "Music"}) {
    Send("titleParametersDidChange", kToggleAction, "toggle", {{"settings", toggle}, {"state", 0}, {"title", title}});
  }
  for (int i = 0; i < 1000; ++i) {
    Send("titleParametersDidChange", kToggleAction, "never" + std::to_string(i), {{"title", "Music"}});
  }
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "H1 device")});
}

// Echoes of the plugin's own titles, however late, are not the user's.
TEST_F(Plugin, ALateEchoOfATitleIsNotTheUsers) {
  CoreAudioSim::AddDevice(SimDevice(46, Direction::Output, "Extra-1", "Acme", "E1"));
  CoreAudioSim::AddDevice(SimDevice(47, Direction::Output, "Extra-2", "Acme", "E2"));
  const json cycle = CycleSettings({kSpeakers, kHeadphones, kLineOut, "output/Extra-1", "output/Extra-2"});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Faces();
  std::vector<std::string> titles;
  for (int i = 0; i < 5; ++i) {
    Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
    for (const json& face : Faces()) titles.push_back(face["payload"]["title"]);
  }
  ASSERT_EQ(titles.size(), 5u);
  for (const std::string& title : titles) {
    Send("titleParametersDidChange", kCycleAction, "cycle", {{"settings", cycle}, {"state", 0}, {"title", title}});
  }
  Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", titles[0])});
}

// The bundle's picture of an input key's state, as the host gets it through setImage.
json BundleImage(const std::string& context, const std::string& stem, int state) {
  std::ifstream file(std::string(VELLORAN_BUNDLE_DIR) + "/images/keys/" + stem + "-input@2x.png", std::ios::binary);
  EXPECT_TRUE(file) << stem;
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return {{"event", "setImage"}, {"context", context}, {"payload", {{"target", 0}, {"png", png}, {"state", state}}}};
}

// A setImage command with its picture decoded, to compare with the bundle's file.
json Decoded(json command) {
  if (command.value("event", "") != "setImage") return command;
  json& payload = command["payload"];
  const std::string image = payload.value("image", "");
  const std::string prefix = "data:image/png;base64,";
  if (image.rfind(prefix, 0) != 0) return command;
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string png;
  unsigned long bits = 0;
  int count = 0;
  for (const char c : image.substr(prefix.size())) {
    const auto digit = kDigits.find(c);
    if (digit == std::string::npos) break;  // the padding
    bits = (bits << 6) | digit;
    count += 6;
    if (count >= 8) {
      count -= 8;
      png.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  payload.erase("image");
  payload["png"] = png;
  return command;
}

std::vector<json> Decoded(const std::vector<json>& commands) {
  std::vector<json> decoded;
  for (const json& command : commands) decoded.push_back(Decoded(command));
  return decoded;
}

// Input keys get the microphone pictures of the bundle for both states; output keys keep the
// manifest's.
TEST_F(Plugin, InputKeysShowTheBundlesMicrophonePictures) {
  struct Case {
    const char* action;
    json settings;
    const char* stems[2];
  };
  const json mute = Settings("", "", "input");
  json cycle = Settings("", "", "input");
  cycle["devices"] = json::array({Listed(kMic)});
  const Case cases[] = {
      {kSetAction, WithoutName(Settings(kMic, "", "input")), {"set-on", "set-off"}},
      {kToggleAction, WithoutName(Settings(kMic, "", "input")), {"toggle-primary", "toggle-secondary"}},
      {kMuteAction, WithoutName(mute), {"mute-unmuted", "mute-muted"}},
      {kCycleAction, WithoutName(cycle), {"cycle-on", "cycle-off"}},
      {kVolumeAction, WithoutName(mute), {"volume-on", "volume-muted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Send("willAppear", c.action, "key", Payload(c.settings));
    EXPECT_EQ(Decoded(Faces()), (Commands{BundleImage("key", c.stems[0], 0), BundleImage("key", c.stems[1], 1)}));
    Send("willDisappear", c.action, "key", json());
  }

  // Made an output key, it gets the manifest's pictures back; an output key gets none sent.
  Send("willAppear", kToggleAction, "toggle", Payload(WithoutName(Settings(kMic, "", "input"))));
  Send("willAppear", kSetAction, "output", Payload(WithoutName(Settings(kSpeakers))));
  Faces();
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(WithoutName(Settings(kSpeakers))));
  EXPECT_EQ(Faces(), (Commands{SetImage("toggle", "", 0), SetImage("toggle", "", 1)}));
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(WithoutName(Settings(kSpeakers))));
  EXPECT_EQ(Faces(), Commands{});
  // A key that shows its name gets the pictures before its title.
  Send("willAppear", kSetAction, "named", Payload(Settings(kMic, "", "input")));
  EXPECT_EQ(Decoded(Faces()), (Commands{BundleImage("named", "set-on", 0), BundleImage("named", "set-off", 1),
                                        SetTitle("named", "Mic device")}));
}

// ---- Settings pages ----

TEST_F(Plugin, ShowingSettingsPagesGetTheDeviceListsWhenTheyChange) {
  Send("propertyInspectorDidAppear", kToggleAction, "a", json());
  // A page gets the lists as soon as it shows, without asking. The message carries the page's own
  // action.
  EXPECT_EQ(Sent(), Commands{DeviceLists("a")});
  Send("propertyInspectorDidAppear", kSetAction, "b", json());
  EXPECT_EQ(Sent(), Commands{DeviceLists("b", kSetAction)});
  // Two ways for a page to end: it is closed, or its key goes away while it is still open. Neither
  // may get the lists sent below.
  Send("propertyInspectorDidAppear", kToggleAction, "gone", json());
  Send("propertyInspectorDidDisappear", kToggleAction, "gone", json());
  Send("propertyInspectorDidAppear", kToggleAction, "removed", json());
  Send("willDisappear", kToggleAction, "removed", json());
  Sent();

  // A device comes, and one goes: every showing page gets the lists unasked.
  CoreAudioSim::AddDevice(SimDevice(46, Direction::Output, "USBHeadphones-2", "Acme", "H2", "", 1));
  // Makes a predicate for one context. The lookups have default values, so a message without these
  // fields is passed over instead of throwing.
  const auto isList = [](const std::string& context) {
    return [context](const json& m) {
      return m.value("event", "") == "sendToPropertyInspector" && m.value("context", "") == context;
    };
  };
  // The wait is for b because pages are served in context order: once b has its lists, a has them
  // too.
  ASSERT_TRUE(mHost.WaitForMessage(isList("b")));
  EXPECT_EQ(Sent(), (Commands{DeviceLists("a"), DeviceLists("b", kSetAction)}));
  CoreAudioSim::RemoveDevice(53);
  ASSERT_TRUE(mHost.WaitForMessage(isList("b")));
  EXPECT_EQ(Sent(), (Commands{DeviceLists("a"), DeviceLists("b", kSetAction)}));

  // A device's state has no event: the lists are checked while a page shows.
  Send("propertyInspectorDidDisappear", kSetAction, "b", json());
  Sent();
  CoreAudioSim::SetJack(43, Direction::Output, 0);
  // The change is found by checking rather than by a notification, so it arrives some time later
  // and has to be waited for.
  ASSERT_TRUE(mHost.WaitForMessage(isList("a")));
  EXPECT_EQ(GetAudioDeviceState(kHeadphones), AudioDeviceState::DevicePresentNoConnection);
  EXPECT_EQ(Sent(), Commands{DeviceLists("a")});

  // No page showing: nothing is sent.
  Send("propertyInspectorDidDisappear", kToggleAction, "a", json());
  Sent();
  CoreAudioSim::SetJack(43, Direction::Output, 1);
  CoreAudioSim::RemoveDevice(46);
  // That nothing comes cannot be waited for, so the test gives it a fixed time. It must be longer
  // than the interval at which the lists are checked, or the test would pass without proving
  // anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Sent(), Commands{});
}

// A device whose record cannot be written (a name cut inside a character): the pages get the lists
// without it, and the host's log says so.
TEST_F(Plugin, ADeviceListThatCannotBeWrittenIsLogged) {
  CoreAudioSim::AddDevice(SimDevice(46, Direction::Output, "Broken", "Acme", "Caf\xC3"));
  const auto check = [&](const Commands& sent) {
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value("event", ""), "logMessage");
    EXPECT_EQ(sent[1].value("event", ""), "sendToPropertyInspector");
    const json& outputs = sent[1]["payload"]["outputDevices"];
    EXPECT_FALSE(outputs.contains("output/Broken"));
    EXPECT_TRUE(outputs.contains(kSpeakers));
    EXPECT_EQ(sent[1]["payload"]["inputDevices"].size(), 2u);
  };
  Send("propertyInspectorDidAppear", kToggleAction, "page", json());
  check(Sent());
  Send("sendToPlugin", kToggleAction, "page", {{"event", "getDeviceList"}});
  check(Sent());
}

// Both saved devices are matched before a key's display is decided, so an audio error in the one
// that does not decide it stops the update all the same.
TEST_F(Plugin, AnAudioErrorInEitherDeviceStopsTheUpdate) {
  // A set key is decided by its primary alone. The dock as secondary is there just to be matched,
  // and the Fuzzy strategy makes that matching read the property that fails below.
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones, kDock, "output", "Fuzzy")));
  EXPECT_EQ(Sent(), Commands{SetState("set", 1)});
  CoreAudioSim::FailWith(44, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeOutput,
                         kAudioHardwareBadDeviceError);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // The headphones are now the default, so without the error the key would have been sent 0.
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::ClearFailures();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Sent(), Commands{SetState("set", 1)});
}

// Presses that change the audio service, each with the call it makes.
struct ChangingPress {
  const char* name;
  const char* action;
  json payload;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
};

std::vector<ChangingPress> ChangingPresses() {
  return {
      {"set", kSetAction, Press(Settings(kHeadphones), 1), kAudioObjectSystemObject,
       kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal},
      {"toggle", kToggleAction, Press(Settings(kHeadphones, kLineOut), 1), kAudioObjectSystemObject,
       kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal},
      {"cycle", kCycleAction, Payload(CycleSettings({kSpeakers, kHeadphones})), kAudioObjectSystemObject,
       kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal},
      {"mute", kMuteAction, Payload(MuteSettings(kSpeakers)), 41, kAudioDevicePropertyMute,
       kAudioObjectPropertyScopeOutput},
  };
}

// A press whose change the audio service fails gives the key's alert and one log line; one whose
// device went away just before the change (the service no longer knows it) is the alert alone, as
// a press of a key whose device is not there. No key shows the change as made.
TEST_F(KeyMachine, APressTheServiceFailsIsTheAlertAndALogLine) {
  const struct {
    OSStatus status;
    bool logged;
  } answers[] = {
      {kAudioHardwareIllegalOperationError, true},
      {kAudioHardwareNotRunningError, true},
      {kAudioHardwareBadDeviceError, false},
      {kAudioHardwareBadObjectError, false},
  };
  for (const auto& answer : answers) {
    for (const auto& c : ChangingPresses()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(answer.status));
      Send("willAppear", c.action, "key", Payload(c.payload.at("settings")));
      Sent();
      CoreAudioSim::FailWith(c.object, c.selector, c.scope, answer.status, CoreAudioSim::Calls::Sets);
      Send("keyUp", c.action, "key", c.payload);
      const Commands sent = Sent();
      ASSERT_EQ(sent.size(), answer.logged ? 2u : 1u);
      EXPECT_EQ(sent[0], ShowAlert("key"));
      if (answer.logged) {
        EXPECT_EQ(sent[1].value("event", ""), "logMessage");
      }
      EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 41u);
      EXPECT_FALSE(IsAudioDeviceMuted(kSpeakers));
      CoreAudioSim::ClearFailures();
      Send("willDisappear", c.action, "key", json());
      Sent();
    }
  }
}

}  // namespace
