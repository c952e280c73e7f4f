// The plugin in process (PluginOnTestHost.h): key events, notifications and settings pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KeyImages.h"
#include "KeyTitle.h"
#include "PluginOnTestHost.h"
#include "SimMachine.h"
#include "CycleKey.h"
#include "audio_json.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using nlohmann::json;

namespace {

// A device ID is the direction, a slash and the UID the simulated device is added with in SetUp,
// so a UID changed there must be changed here too. Listed also reads the direction from this
// prefix.
const std::string kSpeakers = "output/BuiltInSpeakerDevice";
const std::string kHeadphones = "output/USBHeadphones-1";
const std::string kLineOut = "output/LineOut";
const std::string kDock = "output/Dock";  // present, nothing plugged into its jack
const std::string kMic = "input/BuiltInMicrophoneDevice";

// The builders from here to DeviceLists give whole messages. Tests compare them with ==, so an
// additional or missing field in what the plugin sends fails the test, while the order of the
// fields does not matter.
json SetState(const std::string& context, int state) {
  return {{"event", "setState"}, {"context", context}, {"payload", {{"state", state}}}};
}
json ShowAlert(const std::string& context) {
  return {{"event", "showAlert"}, {"context", context}};
}
json SetSettings(const std::string& context, const json& settings) {
  return {{"event", "setSettings"}, {"context", context}, {"payload", settings}};
}
json SetTitle(const std::string& context, const std::string& title) {
  return {{"event", "setTitle"}, {"context", context}, {"payload", {{"target", 0}, {"title", title}}}};
}
json SetImage(const std::string& context, const std::string& image, int state) {
  return {{"event", "setImage"}, {"context", context}, {"payload", {{"target", 0}, {"image", image}, {"state", state}}}};
}
// The lists are read when this is called, not when the plugin sent its message. Call it after the
// device change under test, with no further change in between, or the expectation describes
// another moment.
json DeviceLists(const std::string& context, const char* action = kToggleAction) {
  return {{"event", "sendToPropertyInspector"}, {"action", action}, {"context", context},
          {"payload", {{"event", "getDeviceList"},
                       {"outputDevices", GetAudioDeviceList(AudioDeviceDirection::Output)},
                       {"inputDevices", GetAudioDeviceList(AudioDeviceDirection::Input)}}}};
}
// A device as the audio layer lists it now, in its stored form.
json Listed(const std::string& id) {
  // rfind with position 0 is a starts-with test. An ID without the input/ prefix is looked up
  // among the outputs.
  const auto direction = id.rfind("input/", 0) == 0 ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
  // The device must be in the simulated machine at this moment, because at() throws for an ID that
  // is not listed. A disconnected one such as the dock is still listed.
  return json(GetAudioDeviceList(direction).at(id));
}

// Settings as the host stores them; devices given by ID are stored as the listed device objects.
json Settings(const std::string& primary, const std::string& secondary = "", const char* direction = "output",
              const char* strategy = "ID", const char* role = "default") {
  // An empty ID leaves its field out altogether, which is not the same as a null device;
  // AppearingKeysShowTheirState tries both. The device objects are snapshots, so settings built
  // before a device is removed keep its old ID and names.
  json settings = {{"direction", direction}, {"role", role}, {"matchStrategy", strategy}};
  if (!primary.empty()) settings["primary"] = Listed(primary);
  if (!secondary.empty()) settings["secondary"] = Listed(secondary);
  return settings;
}

json Payload(const json& settings) {
  return {{"settings", settings}};
}
// The state is json rather than int so that KeyPresses can also send a fraction or a string.
json Press(const json& settings, const json& state) {
  return {{"settings", settings}, {"state", state}};
}

// Each test starts from the same machine: speakers (41) and microphone (52) are the defaults,
// headphones (43) and line out (45) can be chosen, and the dock (44) is present but not connected.
// Many expected states below follow from 41 being the default output.
class Plugin : public PluginOnTestHost {
 protected:
  void SetUp() override {
    // The simulated machine is shared by the whole process, so devices, defaults and failures left
    // by the test before must go first.
    CoreAudioSim::Reset();
    CoreAudioSim::AddDevice(SimDevice(41, Direction::Output, "BuiltInSpeakerDevice", "Apple Inc.", "Speakers",
                                      "Internal Speakers", std::nullopt, true));
    // The last argument is the jack: 1 has something plugged in, 0 as for the dock has not. The
    // line out gives none and counts as connected.
    CoreAudioSim::AddDevice(SimDevice(43, Direction::Output, "USBHeadphones-1", "Acme", "H1", "", 1));
    CoreAudioSim::AddDevice(SimDevice(44, Direction::Output, "Dock", "Acme", "Dock", "", 0));
    CoreAudioSim::AddDevice(SimDevice(45, Direction::Output, "LineOut", "Acme", "Line"));
    CoreAudioSim::AddDevice(SimDevice(52, Direction::Input, "BuiltInMicrophoneDevice", "Apple Inc.", "Mic", "",
                                      std::nullopt, true));
    CoreAudioSim::AddDevice(SimDevice(53, Direction::Input, "USBMic", "Acme", "M1"));
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    CoreAudioSim::SetDefaultDevice(Direction::Input, 52);
    // The changes made above must be delivered before the plugin connects, or they could reach it
    // as events of the test. If the wait fails, the assertion leaves SetUp before Connect and the
    // test body does not run.
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    Connect();
  }
};

using Commands = std::vector<json>;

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

}  // namespace

namespace {

// ---- What keys show beside their state ----

json WithoutName(json settings) {
  // The other settings in these tests leave this field out and still get a title, so a missing
  // field means the name is shown.
  settings["showDeviceName"] = false;
  return settings;
}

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
  // Plays the host reporting the title on the key, whoever set it. The plugin has to tell its own
  // titles from the user's by the text.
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
  // The title sent now shows that the late echo was not taken for the user's. Comparing with the
  // newest title alone would not do: that was "H1 device" when "Internal\nSpeakers" was reported.
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "Internal\nSpeakers")});

  titleShown("Music");
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // The user's title holds back the title only; the state is sent as before.
  EXPECT_EQ(Sent(), Commands{SetState("toggle", 1)});
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  Send("willDisappear", kToggleAction, "toggle", json());
  Send("willAppear", kToggleAction, "toggle", Payload(toggle));
  // The user's title outlasts both a second willAppear and a key that disappears and comes back,
  // so the plugin must remember it beyond the life of the key's entry.
  EXPECT_EQ(Faces(), Commands{});

  // Cleared by the user: the key shows its device again.
  titleShown("");
  // The title goes out at once, without waiting for a change, and names the current default, the
  // headphones.
  EXPECT_EQ(Faces(), Commands{SetTitle("toggle", "H1 device")});
}

TEST_F(Plugin, InputKeysShowAMicrophone) {
  const json input = Settings(kMic, "", "input");
  Send("willAppear", kSetAction, "set", Payload(input));
  Send("willAppear", kToggleAction, "toggle", Payload(WithoutName(input)));
  Send("willAppear", kSetAction, "output", Payload(WithoutName(Settings(kSpeakers))));
  const std::string prefix = "data:image/png;base64,";
  // Each input key gets a picture for both states up front, so a later state change needs none.
  // Pictures come before the title. The output key gets nothing, as it keeps the manifest's
  // pictures.
  EXPECT_EQ(Faces(), (Commands{SetImage("set", prefix + InputKeyImage(KeyKind::Set, 0), 0),
                               SetImage("set", prefix + InputKeyImage(KeyKind::Set, 1), 1), SetTitle("set", "Mic device"),
                               SetImage("toggle", prefix + InputKeyImage(KeyKind::Toggle, 0), 0),
                               SetImage("toggle", prefix + InputKeyImage(KeyKind::Toggle, 1), 1)}));
  // The four pictures are PNGs, and differ.
  EXPECT_EQ(InputKeyImage(KeyKind::Set, 0).rfind("iVBORw0KGgo", 0), 0u);
  EXPECT_NE(InputKeyImage(KeyKind::Set, 0), InputKeyImage(KeyKind::Set, 1));
  EXPECT_NE(InputKeyImage(KeyKind::Set, 0), InputKeyImage(KeyKind::Toggle, 0));
  EXPECT_NE(InputKeyImage(KeyKind::Toggle, 0), InputKeyImage(KeyKind::Toggle, 1));

  // Made an output key, it gets the manifest's pictures back.
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(WithoutName(Settings(kSpeakers))));
  EXPECT_EQ(Faces(), (Commands{SetImage("toggle", "", 0), SetImage("toggle", "", 1)}));
  Send("didReceiveSettings", kToggleAction, "toggle", Payload(WithoutName(Settings(kSpeakers))));
  // The same settings again send no pictures: they go out when the direction changes, not with
  // each message.
  EXPECT_EQ(Faces(), Commands{});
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

}  // namespace

namespace {

// ---- The mute key and the cycle key ----

// A mute key that follows the default has no device of its own.
json MuteSettings(const std::string& device, const char* direction = "output") {
  return Settings(device, "", direction);
}

json CycleSettings(const std::vector<std::string>& ids, const char* direction = "output") {
  json settings = Settings("", "", direction);
  // Set before the loop so that an empty list is stored as an empty array and not left out.
  settings["devices"] = json::array();
  for (const auto& id : ids) settings["devices"].push_back(Listed(id));
  return settings;
}

// Adds mute controls to the machine of Plugin. The headphones start muted and the others unmuted,
// so a press can be tried in both directions.
class Keys : public Plugin {
 protected:
  void SetUp() override {
    // Must come first: it resets the machine, which would wipe mute controls set before it, and
    // adds the devices they belong to.
    Plugin::SetUp();
    // The line out has no mute control.
    CoreAudioSim::SetMute(41, Direction::Output, false);
    CoreAudioSim::SetMute(43, Direction::Output, true);
    CoreAudioSim::SetMute(44, Direction::Output, false);
    CoreAudioSim::SetMute(52, Direction::Input, false);
    Sent();
  }
};

TEST_F(Keys, MutePresses) {
  struct Case {
    const char* name;
    json settings;
    Commands expected;
    AudioObjectID device;
    Direction direction;
    // Empty means that the device has no mute control, which a press must not change either.
    std::optional<bool> mutedAfter;
  };
  // Each press below carries state 0, yet the muted headphones are unmuted: the device's own mute
  // decides, not the state on the key. The dock has a mute control but is not connected, so it
  // alerts and stays unmuted. Without a default for the role there is no device, and the speakers
  // must be left alone.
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

    // The key goes before the mute is put back, so that it does not answer the change. A device
    // without a mute control has nothing to restore.
    Send("willDisappear", kMuteAction, context, json());
    if (before) CoreAudioSim::SetMute(c.device, c.direction, *before);
    Sent();
  }
}

TEST_F(Keys, MuteKeysFollowMuteChangesMadeElsewhere) {
  Send("willAppear", kMuteAction, "speakers", Payload(MuteSettings(kSpeakers)));
  Send("willAppear", kMuteAction, "headphones", Payload(MuteSettings(kHeadphones)));
  Send("willAppear", kMuteAction, "line", Payload(MuteSettings(kLineOut)));
  // The line out shows 0, as an unmuted device does: the missing control gives an alert when
  // pressed, not when the key appears.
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
  // The headphones became the default, but the key for them was given that device by name and its
  // mute has not changed.
  EXPECT_EQ(Sent(), Commands{});
}

TEST_F(Keys, AMuteKeyThatFollowsTheDefaultMovesWithIt) {
  Send("willAppear", kMuteAction, "default", Payload(MuteSettings("")));
  EXPECT_EQ(Sent(), Commands{SetState("default", 0)});
  EXPECT_EQ(Faces(), Commands{SetTitle("default", KeyTitle("Internal Speakers"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  // The key shows the mute of the device it moved to: the headphones were muted in SetUp.
  EXPECT_EQ(Sent(), Commands{SetState("default", 1)});
  EXPECT_EQ(Faces(), Commands{SetTitle("default", KeyTitle("H1 device"))});
  // The old default is no longer its device; the new one is.
  CoreAudioSim::SetMute(41, Direction::Output, true);
  // The key must stop listening to the old default when it moves, or this change would show the
  // speakers' mute on a key that stands for the headphones.
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::SetMute(43, Direction::Output, false);
  EXPECT_EQ(Sent(), Commands{SetState("default", 0)});
  Send("keyUp", kMuteAction, "default", Press(MuteSettings(""), 0));
  EXPECT_EQ(Sent(), Commands{SetState("default", 1)});
  EXPECT_EQ(CoreAudioSim::IsMuted(43, Direction::Output), true);
  // The speakers were muted above and still are. A press that went to the old default would have
  // unmuted them.
  EXPECT_EQ(CoreAudioSim::IsMuted(41, Direction::Output), true);
}

// Presses, mute changes and default moves from elsewhere at once: the key ends showing the mute of
// the device that is the default at the end.
TEST_F(Keys, MuteNotificationsRacePresses) {
  Send("willAppear", kMuteAction, "default", Payload(MuteSettings("")));
  Sent();
  std::thread elsewhere([] {
    for (int i = 0; i < 100; ++i) {
      CoreAudioSim::SetMute(i % 3 ? 41 : 43, Direction::Output, i % 2 == 0);
      // The default moves at every tenth step: to the speakers when i is a multiple of 20,
      // otherwise to the headphones. The last move is at 90, so the headphones are the default at
      // the end, while the mute of both devices keeps changing.
      if (i % 10 == 0) CoreAudioSim::SetDefaultDevice(Direction::Output, i % 20 ? 43 : 41);
    }
  });
  for (int i = 0; i < 100; ++i) Send("keyUp", kMuteAction, "default", Press(MuteSettings(""), 0));
  elsewhere.join();
  const auto commands = Sent();
  // Stops here when nothing was sent, since back() on an empty vector is undefined.
  ASSERT_FALSE(commands.empty());
  const AudioObjectID device = CoreAudioSim::DefaultDevice(Direction::Output);
  EXPECT_EQ(commands.back(), SetState("default", *CoreAudioSim::IsMuted(device, Direction::Output) ? 1 : 0));
}

TEST_F(Keys, CycleNotificationsRacePresses) {
  const json cycle = CycleSettings({kSpeakers, kHeadphones});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones)));
  Sent();
  std::thread elsewhere([] {
    // The line out is not in the key's list, so the default keeps leaving the list and coming
    // back, and the key's state changes between 1 and 0.
    for (int i = 0; i < 100; ++i) CoreAudioSim::SetDefaultDevice(Direction::Output, i % 3 ? 45 : 43);
  });
  for (int i = 0; i < 100; ++i) Send("keyUp", kCycleAction, "cycle", Press(cycle, 0));
  elsewhere.join();
  const auto commands = Sent();

  const AudioObjectID finalDefault = CoreAudioSim::DefaultDevice(Direction::Output);
  json lastCycle, lastSet;
  for (const json& command : commands) (command["context"] == "cycle" ? lastCycle : lastSet) = command;
  // Any listed device gives 0, so only the line out, the one possible default outside the list,
  // gives 1.
  EXPECT_EQ(lastCycle, SetState("cycle", finalDefault == 45 ? 1 : 0));
  EXPECT_EQ(lastSet, SetState("set", finalDefault == 43 ? 0 : 1));
}

// The function returns an index into the list, or -1 when no entry can be used. The search starts
// after the current default and ends with the default itself; a default that is not listed starts
// it at the first entry.
TEST(CycleKeyRules, NextEntry) {
  const auto connected = [](const std::string& id) { return id != "gone"; };
  const std::vector<std::string> list = {"a", "b", "gone", "c"};
  EXPECT_EQ(NextCycleEntry(list, "a", connected), 1);
  EXPECT_EQ(NextCycleEntry(list, "b", connected), 3);  // skips what is not connected
  EXPECT_EQ(NextCycleEntry(list, "c", connected), 0);  // wraps around
  EXPECT_EQ(NextCycleEntry(list, "other", connected), 0);
  EXPECT_EQ(NextCycleEntry(list, "", connected), 0);
  EXPECT_EQ(NextCycleEntry({"gone", "b"}, "b", connected), 1);  // the default itself, when only it is left
  // The lambda calls an empty ID connected, so -1 shows that the function passes over empty
  // entries by itself.
  EXPECT_EQ(NextCycleEntry({"gone", "", "gone"}, "x", connected), -1);
  EXPECT_EQ(NextCycleEntry({}, "a", connected), -1);
  EXPECT_EQ(NextCycleEntry({"a", "b", "a"}, "a", connected), 1);  // from the first time it is listed
  // From "b" the next entry is the second "a". Once that is the default it counts as the first
  // one, index 0, so the press after it leads to "b" again.
  EXPECT_EQ(NextCycleEntry({"a", "b", "a"}, "b", connected), 2);
}

TEST_F(Keys, CyclePresses) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    AudioObjectID defaultBefore;
    Commands expected;  // the pressed key's
    AudioObjectID defaultAfter;
  };
  const std::vector<std::string> three = {kSpeakers, kHeadphones, kLineOut};
  // A successful press is answered with state 0 even if the key showed 0 before and even if the
  // default stays, as when it is the only connected device. A list with nothing connected alerts,
  // while an empty list sends nothing.
  const Case cases[] = {
      {"first to second", three, 41, {SetState("", 0)}, 43},
      {"second to third", three, 43, {SetState("", 0)}, 45},
      {"wraps around", three, 45, {SetState("", 0)}, 41},
      {"default not listed", {kHeadphones, kLineOut}, 41, {SetState("", 0)}, 43},
      {"skips one not connected", {kSpeakers, kDock, kHeadphones}, 41, {SetState("", 0)}, 43},
      {"first connected when not listed", {kDock, kLineOut}, 41, {SetState("", 0)}, 45},
      {"only the default connected", {kDock, kSpeakers}, 41, {SetState("", 0)}, 41},
      {"none connected", {kDock}, 41, {ShowAlert("")}, 41},
      {"empty list", {}, 41, {}, 41},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "cycle" + std::to_string(n++);
    // Set before the key appears, so that this change is not one the key reports. The keys of
    // earlier rows are gone by then.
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
TEST_F(Keys, CycleKeysShowWhichOfTheirListIsTheDefault) {
  const json cycle = CycleSettings({kHeadphones, kLineOut});
  Send("willAppear", kCycleAction, "cycle", Payload(cycle));
  Send("willAppear", kSetAction, "set", Payload(Settings(kHeadphones)));
  // The speakers are not in the list, so the cycle key shows 1, and it gets no title because there
  // is no listed device to name.
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 1), SetState("set", 1)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("set", KeyTitle("H1 device"))});

  Send("keyUp", kCycleAction, "cycle", Press(cycle, 1));
  // The default was not listed, so the press takes the first entry, the headphones, which is also
  // the set key's device.
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 0), SetState("set", 0)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", KeyTitle("H1 device"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  // The line out is in the list as well, so the cycle key stays at 0 and is not sent its state
  // again; just its title changes. The set key is sent its state at each default change, even an
  // unchanged one, as the move to the speakers below shows.
  EXPECT_EQ(Sent(), (Commands{SetState("set", 1)}));
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", KeyTitle("Line device"))});
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  EXPECT_EQ(Sent(), (Commands{SetState("cycle", 1), SetState("set", 1)}));
  // No listed device is the default any more, so the name is taken off the key.
  EXPECT_EQ(Faces(), Commands{SetTitle("cycle", "")});
}

TEST_F(Keys, InputMuteAndCycleKeysShowAMicrophone) {
  Send("willAppear", kMuteAction, "mute", Payload(MuteSettings("", "input")));
  Send("willAppear", kCycleAction, "cycle", Payload(CycleSettings({kMic}, "input")));
  const auto faces = Faces();
  const std::string prefix = "data:image/png;base64,";
  // Index 2 is left out because the mute key's title comes between its two pictures and those of
  // the cycle key. at() throws if fewer messages were sent, so the test fails instead of reading
  // past the end.
  EXPECT_EQ(faces.at(0), SetImage("mute", prefix + InputKeyImage(KeyKind::Mute, 0), 0));
  EXPECT_EQ(faces.at(1), SetImage("mute", prefix + InputKeyImage(KeyKind::Mute, 1), 1));
  EXPECT_EQ(faces.at(3), SetImage("cycle", prefix + InputKeyImage(KeyKind::Cycle, 0), 0));
  EXPECT_NE(InputKeyImage(KeyKind::Mute, 1), InputKeyImage(KeyKind::Cycle, 1));
}

}  // namespace
