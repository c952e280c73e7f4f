// The connection with the host: registration, dispatch of host events, the commands' wire form,
// and what happens to commands when there is no open connection.
#include <functional>

#include "EPLJSONUtils.h"
#include "ESDLogWithContext.h"
#include "FrameTest.h"

using json = nlohmann::json;

TEST_F(HostConnection, RegistrationIsTheFirstAndOnlyFrameSentOnOpen) {
  Connect();
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{kRegistration, R"({"context":"marker","event":"showOk"})"}));
}

TEST_F(HostConnection, RegistrationCarriesTheLaunchValuesUnchanged) {
  manager = std::make_unique<ESDConnectionManager>(host.Port(), "ü-\"uuid\"", "register Ä", "", &plugin);
  EXPECT_EQ(plugin.mConnectionManager, manager.get());
  StartRun();
  ASSERT_TRUE(host.WaitForConnection());
  EXPECT_EQ(host.WaitForFrames(1).at(0), R"({"event":"register Ä","uuid":"ü-\"uuid\""})");
}

// ---- Dispatch ----

struct DispatchCase {
  const char* name;
  std::string frame;
  json expectedCalls;  // array of the recorded calls
  bool binary = false;
};

class Dispatch : public HostConnection, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, CallsThePluginOperationOrNothing) {
  const auto& row = GetParam();
  Connect();
  ASSERT_TRUE(row.binary ? host.SendBinary(row.frame) : host.Send(row.frame));
  ASSERT_TRUE(host.Send(std::string(RecordingPlugin::kMarker)));
  const auto calls = plugin.CallsUntilMarker();
  ASSERT_TRUE(calls.has_value()) << "the connection did not survive the frame";
  EXPECT_EQ(json(*calls), row.expectedCalls);
  EXPECT_TRUE(host.Connected());
}

namespace {
const std::string kPayload = R"("payload":{"settings":{"b":[1,2]},"state":1})";
const json kPayloadValue = {{"settings", {{"b", {1, 2}}}}, {"state", 1}};

std::string KeyEvent(const std::string& event) {
  return R"({"event":")" + event + R"(","action":"act","context":"ctx","device":"dev",)" + kPayload + "}";
}
json KeyCall(const std::string& op, const json& payload = kPayloadValue, const std::string& action = "act",
             const std::string& context = "ctx", const std::string& device = "dev") {
  return json::array({{{"op", op}, {"action", action}, {"context", context}, {"payload", payload}, {"device", device}}});
}
const json kNoCall = json::array();
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Events, Dispatch,
    ::testing::Values(
        DispatchCase{"keyDown", KeyEvent("keyDown"), KeyCall("KeyDownForAction")},
        DispatchCase{"keyUp", KeyEvent("keyUp"), KeyCall("KeyUpForAction")},
        DispatchCase{"willAppear", KeyEvent("willAppear"), KeyCall("WillAppearForAction")},
        DispatchCase{"willDisappear", KeyEvent("willDisappear"), KeyCall("WillDisappearForAction")},
        DispatchCase{"didReceiveSettings", KeyEvent("didReceiveSettings"), KeyCall("DidReceiveSettings")},
        DispatchCase{"sendToPlugin", KeyEvent("sendToPlugin"), KeyCall("SendToPlugin")},
        DispatchCase{"didReceiveGlobalSettings", KeyEvent("didReceiveGlobalSettings"),
                     json::array({{{"op", "DidReceiveGlobalSettings"}, {"payload", kPayloadValue}}})},
        DispatchCase{"deviceDidConnect",
                     R"({"event":"deviceDidConnect","device":"dev","deviceInfo":{"name":"XL","type":2},)" +
                         kPayload + "}",
                     json::array({{{"op", "DeviceDidConnect"},
                                   {"device", "dev"},
                                   {"deviceInfo", {{"name", "XL"}, {"type", 2}}}}})},
        DispatchCase{"deviceDidConnectWithoutDeviceInfo", R"({"event":"deviceDidConnect","device":"dev",)" + kPayload + "}",
                     json::array({{{"op", "DeviceDidConnect"}, {"device", "dev"}, {"deviceInfo", nullptr}}})},
        DispatchCase{"deviceDidConnectWithArrayDeviceInfo", R"({"event":"deviceDidConnect","device":"dev","deviceInfo":[1]})",
                     json::array({{{"op", "DeviceDidConnect"}, {"device", "dev"}, {"deviceInfo", nullptr}}})},
        DispatchCase{"deviceDidDisconnect", KeyEvent("deviceDidDisconnect"),
                     json::array({{{"op", "DeviceDidDisconnect"}, {"device", "dev"}}})},
        DispatchCase{"systemDidWakeUp", KeyEvent("systemDidWakeUp"), json::array({{{"op", "SystemDidWakeUp"}}})},
        DispatchCase{"titleParametersDidChange", KeyEvent("titleParametersDidChange"),
                     KeyCall("TitleParametersDidChange")},
        // The settings-page events carry no payload; one sent anyway is not passed on.
        DispatchCase{"propertyInspectorDidAppear", KeyEvent("propertyInspectorDidAppear"),
                     json::array({{{"op", "PropertyInspectorDidAppear"}, {"action", "act"}, {"context", "ctx"},
                                   {"device", "dev"}}})},
        DispatchCase{"propertyInspectorDidDisappear", R"({"event":"propertyInspectorDidDisappear","context":"ctx"})",
                     json::array({{{"op", "PropertyInspectorDidDisappear"}, {"action", ""}, {"context", "ctx"},
                                   {"device", ""}}})},
        // Missing and mistyped fields arrive as defaults.
        DispatchCase{"missingFields", R"({"event":"keyUp"})", KeyCall("KeyUpForAction", nullptr, "", "", "")},
        DispatchCase{"mistypedFields", R"({"event":"keyUp","action":1,"context":null,"device":["d"],"payload":"p"})",
                     KeyCall("KeyUpForAction", nullptr, "", "", "")},
        DispatchCase{"arrayPayload", R"({"event":"keyUp","action":"act","context":"ctx","device":"dev","payload":[1]})",
                     KeyCall("KeyUpForAction", nullptr)},
        DispatchCase{"nullPayload", R"({"event":"keyUp","action":"act","context":"ctx","device":"dev","payload":null})",
                     KeyCall("KeyUpForAction", nullptr)},
        DispatchCase{"emptyPayload", R"({"event":"keyUp","action":"act","context":"ctx","device":"dev","payload":{}})",
                     KeyCall("KeyUpForAction", json::object())},
        // Names match exactly; anything else is no call.
        DispatchCase{"wrongCase", KeyEvent("KeyDown"), kNoCall},
        DispatchCase{"unknownEvent", KeyEvent("dialPress"), kNoCall},
        DispatchCase{"noEvent", R"({"action":"act","context":"ctx",)" + kPayload + "}", kNoCall},
        DispatchCase{"eventNotAString", R"({"event":5})", kNoCall},
        // Frames that are not one JSON object are ignored and the connection stays.
        DispatchCase{"notJson", "keyDown", kNoCall},
        DispatchCase{"empty", "", kNoCall},
        DispatchCase{"array", "[" + KeyEvent("keyDown") + "]", kNoCall},
        DispatchCase{"trailingText", KeyEvent("keyDown") + " x", kNoCall},
        DispatchCase{"comment", "/* c */ " + KeyEvent("keyDown"), kNoCall},
        DispatchCase{"binaryFrame", KeyEvent("keyDown"), kNoCall, true}),
    RowName());

// ---- Dial events ----
// A dial's events carry members of their own, read before the plugin is called: an event whose
// members are missing or of another type is a bad message and is dropped, like one that is no JSON.

namespace {
std::string DialEvent(const std::string& event, const std::string& members) {
  return R"({"event":")" + event + R"(","action":"act","context":"ctx","device":"dev","payload":{"controller":"Encoder",)" +
         R"("coordinates":{"column":1,"row":0},"settings":{"step":2})" + (members.empty() ? "" : "," + members) + "}}";
}
json DialPayload(const json& members = json::object()) {
  json payload = {{"controller", "Encoder"}, {"coordinates", {{"column", 1}, {"row", 0}}}, {"settings", {{"step", 2}}}};
  payload.update(members);
  return payload;
}
json RotateCall(int ticks, bool pressed, const json& payload) {
  json call = KeyCall("DialRotateForAction", payload);
  call[0]["ticks"] = ticks;
  call[0]["pressed"] = pressed;
  return call;
}
json TapCall(int x, int y, bool hold, const json& payload) {
  json call = KeyCall("TouchTapForAction", payload);
  call[0]["tapPos"] = {x, y};
  call[0]["hold"] = hold;
  return call;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Dials, Dispatch,
    ::testing::Values(
        DispatchCase{"dialRotate", DialEvent("dialRotate", R"("ticks":3,"pressed":false)"),
                     RotateCall(3, false, DialPayload({{"ticks", 3}, {"pressed", false}}))},
        DispatchCase{"dialRotatePressedBack", DialEvent("dialRotate", R"("ticks":-2,"pressed":true)"),
                     RotateCall(-2, true, DialPayload({{"ticks", -2}, {"pressed", true}}))},
        DispatchCase{"dialRotateIntLimits", DialEvent("dialRotate", R"("ticks":2147483647,"pressed":false)"),
                     RotateCall(2147483647, false, DialPayload({{"ticks", 2147483647}, {"pressed", false}}))},
        DispatchCase{"dialRotateIntLowest", DialEvent("dialRotate", R"("ticks":-2147483648,"pressed":false)"),
                     RotateCall(-2147483647 - 1, false, DialPayload({{"ticks", -2147483647 - 1}, {"pressed", false}}))},
        DispatchCase{"dialDown", DialEvent("dialDown", ""), KeyCall("DialDownForAction", DialPayload())},
        DispatchCase{"dialUp", DialEvent("dialUp", ""), KeyCall("DialUpForAction", DialPayload())},
        // Push and release carry nothing of their own: without a payload they come as key events do.
        DispatchCase{"dialDownWithoutPayload", R"({"event":"dialDown","context":"ctx"})",
                     KeyCall("DialDownForAction", nullptr, "", "ctx", "")},
        DispatchCase{"touchTap", DialEvent("touchTap", R"("tapPos":[12,34],"hold":false)"),
                     TapCall(12, 34, false, DialPayload({{"tapPos", {12, 34}}, {"hold", false}}))},
        DispatchCase{"touchTapHeld", DialEvent("touchTap", R"("tapPos":[0,99],"hold":true)"),
                     TapCall(0, 99, true, DialPayload({{"tapPos", {0, 99}}, {"hold", true}}))},
        // Bad turns.
        DispatchCase{"rotateWithoutTicks", DialEvent("dialRotate", R"("pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksText", DialEvent("dialRotate", R"("ticks":"3","pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksFraction", DialEvent("dialRotate", R"("ticks":1.5,"pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksFloat", DialEvent("dialRotate", R"("ticks":2.0,"pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksPastInt", DialEvent("dialRotate", R"("ticks":2147483648,"pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksBelowInt", DialEvent("dialRotate", R"("ticks":-2147483649,"pressed":false)"), kNoCall},
        DispatchCase{"rotateTicksNull", DialEvent("dialRotate", R"("ticks":null,"pressed":false)"), kNoCall},
        DispatchCase{"rotateWithoutPressed", DialEvent("dialRotate", R"("ticks":1)"), kNoCall},
        DispatchCase{"rotatePressedNumber", DialEvent("dialRotate", R"("ticks":1,"pressed":0)"), kNoCall},
        DispatchCase{"rotatePressedText", DialEvent("dialRotate", R"("ticks":1,"pressed":"true")"), kNoCall},
        DispatchCase{"rotateWithoutPayload", R"({"event":"dialRotate","context":"ctx"})", kNoCall},
        DispatchCase{"rotateArrayPayload", R"({"event":"dialRotate","context":"ctx","payload":[1,false]})", kNoCall},
        // Bad taps.
        DispatchCase{"tapWithoutPosition", DialEvent("touchTap", R"("hold":false)"), kNoCall},
        DispatchCase{"tapPositionOfOne", DialEvent("touchTap", R"("tapPos":[1],"hold":false)"), kNoCall},
        DispatchCase{"tapPositionOfThree", DialEvent("touchTap", R"("tapPos":[1,2,3],"hold":false)"), kNoCall},
        DispatchCase{"tapPositionText", DialEvent("touchTap", R"("tapPos":["1",2],"hold":false)"), kNoCall},
        DispatchCase{"tapPositionFraction", DialEvent("touchTap", R"("tapPos":[1,2.5],"hold":false)"), kNoCall},
        DispatchCase{"tapPositionObject", DialEvent("touchTap", R"("tapPos":{"x":1,"y":2},"hold":false)"), kNoCall},
        DispatchCase{"tapWithoutHold", DialEvent("touchTap", R"("tapPos":[1,2])"), kNoCall},
        DispatchCase{"tapHoldNumber", DialEvent("touchTap", R"("tapPos":[1,2],"hold":1)"), kNoCall}),
    RowName());

// A bad dial event loses that event only: the next one is handled.
TEST_F(HostConnection, ABadDialEventLosesOnlyItself) {
  Connect();
  ASSERT_TRUE(host.Send(DialEvent("dialRotate", R"("ticks":"x","pressed":false)")));
  ASSERT_TRUE(host.Send(DialEvent("dialRotate", R"("ticks":-1,"pressed":false)")));
  ASSERT_TRUE(host.Send(std::string(RecordingPlugin::kMarker)));
  const auto calls = plugin.CallsUntilMarker();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(json(*calls), RotateCall(-1, false, DialPayload({{"ticks", -1}, {"pressed", false}})));
}

TEST_F(HostConnection, AFailingPluginOperationLosesOnlyItsEvent) {
  Connect();
  for (const char* context : {"throw", "throw-other", "bad-utf8"}) {
    SCOPED_TRACE(context);
    ASSERT_TRUE(host.SendEvent("keyUp", "act", context, json::object()));
    ASSERT_TRUE(host.Send(std::string(RecordingPlugin::kMarker)));
    const auto calls = plugin.CallsUntilMarker();
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->at(0).at("context"), context);
    EXPECT_TRUE(host.Connected());
  }
  ASSERT_TRUE(host.SendEvent("keyDown", "act", "after", json::object()));
  ASSERT_TRUE(host.Send(std::string(RecordingPlugin::kMarker)));
  const auto calls = plugin.CallsUntilMarker();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(json(*calls), KeyCall("KeyDownForAction", json::object(), "act", "after", "DEVICE"));
  // The rejected command sent nothing.
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{kRegistration, R"({"context":"marker","event":"showOk"})"}));
}

// ---- Commands ----

struct CommandCase {
  const char* name;
  std::function<void(ESDConnectionManager&)> command;
  std::vector<std::string> expectedFrames;
};

class Commands : public HostConnection, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, SendsTheWireFormByteForByte) {
  const auto& row = GetParam();
  Connect();
  host.ClearFrames();
  row.command(*manager);
  auto expected = row.expectedFrames;
  expected.push_back(R"({"context":"marker","event":"showOk"})");
  EXPECT_EQ(FramesUntilMarker(), expected);
}

namespace {
const std::string kPng = "data:image/png;base64,";
CommandCase Case(const char* name, std::function<void(ESDConnectionManager&)> command,
                 std::vector<std::string> expected) {
  return {name, std::move(command), std::move(expected)};
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Wire, Commands,
    ::testing::Values(
        Case("setTitleWithoutState", [](auto& m) { m.SetTitle("Hi", "C", 0, -1); },
             {R"({"context":"C","event":"setTitle","payload":{"target":0,"title":"Hi"}})"}),
        Case("setTitleWithState", [](auto& m) { m.SetTitle("Hi", "C", 2, 0); },
             {R"({"context":"C","event":"setTitle","payload":{"state":0,"target":2,"title":"Hi"}})"}),
        Case("setTitleUtf8AndEscapes", [](auto& m) { m.SetTitle("Grüße ☃ \"q\"\n\\", "C", 1, 1); },
             {R"({"context":"C","event":"setTitle","payload":{"state":1,"target":1,"title":"Grüße ☃ \"q\"\n\\"}})"}),
        Case("setImageEmpty", [](auto& m) { m.SetImage("", "C", 0, -1); },
             {R"({"context":"C","event":"setImage","payload":{"image":"","target":0}})"}),
        Case("setImageGetsThePrefix", [](auto& m) { m.SetImage("abc", "C", 1, 0); },
             {R"({"context":"C","event":"setImage","payload":{"image":")" + kPng + R"(abc","state":0,"target":1}})"}),
        Case("setImageWithThePrefix", [](auto& m) { m.SetImage(kPng + "abc", "C", 0, -2); },
             {R"({"context":"C","event":"setImage","payload":{"image":")" + kPng + R"(abc","target":0}})"}),
        Case("setImageOtherDataUrl", [](auto& m) { m.SetImage("data:image/svg+xml;base64,x", "C", 0, -1); },
             {R"({"context":"C","event":"setImage","payload":{"image":")" + kPng +
              R"(data:image/svg+xml;base64,x","target":0}})"}),
        Case("setImageShortPrefix", [](auto& m) { m.SetImage("data:image/png;base64", "C", 0, -1); },
             {R"({"context":"C","event":"setImage","payload":{"image":")" + kPng +
              R"(data:image/png;base64","target":0}})"}),
        Case("showAlert", [](auto& m) { m.ShowAlertForContext("C"); }, {R"({"context":"C","event":"showAlert"})"}),
        Case("showOk", [](auto& m) { m.ShowOKForContext("C"); }, {R"({"context":"C","event":"showOk"})"}),
        Case("setSettings", [](auto& m) { m.SetSettings({{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}, "C"); },
             {R"({"context":"C","event":"setSettings","payload":{"a":{"b":null,"y":true},"z":1}})"}),
        Case("setSettingsNull", [](auto& m) { m.SetSettings(nullptr, "C"); },
             {R"({"context":"C","event":"setSettings","payload":null})"}),
        Case("setState", [](auto& m) { m.SetState(1, "C"); },
             {R"({"context":"C","event":"setState","payload":{"state":1}})"}),
        Case("setStateNegative", [](auto& m) { m.SetState(-1, "C"); },
             {R"({"context":"C","event":"setState","payload":{"state":-1}})"}),
        Case("sendToPropertyInspector",
             [](auto& m) { m.SendToPropertyInspector("com.act", "C", {{"event", "x"}, {"list", {1.5, "s"}}}); },
             {R"({"action":"com.act","context":"C","event":"sendToPropertyInspector","payload":{"event":"x","list":[1.5,"s"]}})"}),
        Case("switchToProfile", [](auto& m) { m.SwitchToProfile("D", "Prof"); },
             {R"({"context":"UUID-1","device":"D","event":"switchToProfile","payload":{"profile":"Prof"}})"}),
        Case("switchToProfileWithoutName", [](auto& m) { m.SwitchToProfile("D", ""); },
             {R"({"context":"UUID-1","device":"D","event":"switchToProfile"})"}),
        Case("switchToProfileWithoutDevice", [](auto& m) { m.SwitchToProfile("", "Prof"); }, {}),
        Case("logMessage", [](auto& m) { m.LogMessage("hello"); },
             {R"({"event":"logMessage","payload":{"message":"hello"}})"}),
        Case("logMessageEmpty", [](auto& m) { m.LogMessage(""); }, {}),
        Case("getGlobalSettings", [](auto& m) { m.GetGlobalSettings(); },
             {R"({"context":"UUID-1","event":"getGlobalSettings"})"}),
        Case("setGlobalSettings", [](auto& m) { m.SetGlobalSettings({{"x", -3}}); },
             {R"({"context":"UUID-1","event":"setGlobalSettings","payload":{"x":-3}})"}),
        // A dial's strip.
        Case("setFeedback", [](auto& m) { m.SetFeedback({{"value", "42 %"}, {"indicator", 42}, {"title", "Büro"}}, "C"); },
             {R"({"context":"C","event":"setFeedback","payload":{"indicator":42,"title":"Büro","value":"42 %"}})"}),
        Case("setFeedbackItemObject",
             [](auto& m) { m.SetFeedback({{"indicator", {{"value", 7}, {"bar_fill_c", "#fff"}}}}, "C"); },
             {R"({"context":"C","event":"setFeedback","payload":{"indicator":{"bar_fill_c":"#fff","value":7}}})"}),
        Case("setFeedbackLayout", [](auto& m) { m.SetFeedbackLayout("$B1", "C"); },
             {R"({"context":"C","event":"setFeedbackLayout","payload":{"layout":"$B1"}})"}),
        Case("setFeedbackLayoutFile", [](auto& m) { m.SetFeedbackLayout("layouts/strip.json", "C"); },
             {R"({"context":"C","event":"setFeedbackLayout","payload":{"layout":"layouts/strip.json"}})"}),
        Case("setTriggerDescription",
             [](auto& m) {
               m.SetTriggerDescription({{"rotate", "Volume"}, {"push", "Mute"}, {"touch", "Mute"}, {"longTouch", "Mute"}},
                                       "C");
             },
             {R"({"context":"C","event":"setTriggerDescription","payload":{"longTouch":"Mute","push":"Mute","rotate":"Volume","touch":"Mute"}})"}),
        // Members left out are the manifest's again: sent as given.
        Case("setTriggerDescriptionPart", [](auto& m) { m.SetTriggerDescription({{"rotate", "Lautstärke"}}, "C"); },
             {R"({"context":"C","event":"setTriggerDescription","payload":{"rotate":"Lautstärke"}})"}),
        Case("setTriggerDescriptionEmpty", [](auto& m) { m.SetTriggerDescription(json::object(), "C"); },
             {R"({"context":"C","event":"setTriggerDescription","payload":{}})"}),
        // The logger's lines: the context's file name, ": ", the message.
        Case("logger", [](auto&) { ESDLogger::LogMessage("/src/StreamDeckSDK/Foo.cpp", "went {} well"); },
             {R"({"event":"logMessage","payload":{"message":"Foo.cpp: went {} well"}})"}),
        Case("loggerBackslash", [](auto&) { ESDLogger::LogMessage("C:\\src/x\\Bar.cpp", "m"); },
             {R"({"event":"logMessage","payload":{"message":"Bar.cpp: m"}})"}),
        Case("loggerNoSeparator", [](auto&) { ESDLogger::LogMessage("Plain", "m"); },
             {R"({"event":"logMessage","payload":{"message":"Plain: m"}})"}),
        Case("loggerContextEndsInSeparator", [](auto&) { ESDLogger::LogMessage("dir/", "m"); },
             {R"({"event":"logMessage","payload":{"message":": m"}})"}),
        Case("loggerEmptyMessage", [](auto&) { ESDLogger::LogMessage("a/Foo.cpp", ""); },
             {R"({"event":"logMessage","payload":{"message":"Foo.cpp: "}})"}),
        Case("logWithContextKeepsBraces", [](auto&) { ESDLogWithContext("/a/Baz.cpp", "{} {0} {:x}"); },
             {R"({"event":"logMessage","payload":{"message":"Baz.cpp: {} {0} {:x}"}})"}),
        Case("logToStreamDeckSoftware", [](auto&) { ESDLogger::LogToStreamDeckSoftware("raw {}"); },
             {R"({"event":"logMessage","payload":{"message":"raw {}"}})"}),
        Case("logToSystemSendsNothing", [](auto&) { ESDLogger::LogToSystem("velloran frame test"); }, {})),
    RowName());

TEST_F(HostConnection, InvalidUtf8LeavesTheCommandToItsCaller) {
  Connect();
  EXPECT_THROW(manager->SetState(1, "\xc3("), json::type_error);
  EXPECT_THROW(manager->LogMessage("\xff"), json::type_error);
  EXPECT_THROW(manager->SetFeedback({{"title", "\xff"}}, "C"), json::type_error);
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{kRegistration, R"({"context":"marker","event":"showOk"})"}));
}

TEST_F(HostConnection, ALogLineWithoutAManagerIsDropped) {
  Connect();
  ESDLogger::SetConnectionManager(nullptr);
  ESDLogger::LogMessage("a/Foo.cpp", "dropped");
  ESDLogger::LogToStreamDeckSoftware("dropped");
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{kRegistration, R"({"context":"marker","event":"showOk"})"}));
}

TEST_F(HostConnection, CommandsFromAnotherThreadArriveInCallOrder) {
  Connect();
  host.ClearFrames();
  constexpr int kCount = 200;
  std::thread sender([this] {
    for (int i = 0; i < kCount; ++i) manager->SetState(i, "C");
  });
  sender.join();
  const auto frames = FramesUntilMarker();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(frames[static_cast<std::size_t>(i)],
              R"({"context":"C","event":"setState","payload":{"state":)" + std::to_string(i) + "}}");
  }
}

TEST_F(HostConnection, CommandsBeforeTheConnectionIsOpenAreLost) {
  manager->SetState(1, "before-run");  // no connection at all yet
  host.HoldHandshakes(true);
  StartRun();
  ASSERT_TRUE(host.WaitForHeldHandshake());
  manager->SetState(2, "connecting");  // the handshake is not done
  manager->LogMessage("connecting");
  host.HoldHandshakes(false);
  ASSERT_TRUE(host.WaitForConnection());
  ASSERT_EQ(host.WaitForFrames(1).size(), 1u);  // open on the plugin's side too
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{kRegistration, R"({"context":"marker","event":"showOk"})"}));
}

class HostEnd : public HostConnection, public ::testing::WithParamInterface<bool> {};

TEST_P(HostEnd, EndsRunAndLaterCommandsAreLost) {
  Connect();
  EndRun(GetParam());  // returns once Run has returned
  EXPECT_TRUE(host.WaitForDisconnect());
  ASSERT_NE(manager->GetAsioContext(), nullptr);
  EXPECT_TRUE(manager->GetAsioContext()->stopped());
  manager->SetState(1, "after");
  manager->LogMessage("after");
  EXPECT_EQ(host.Frames(), std::vector<std::string>{kRegistration});
}

INSTANTIATE_TEST_SUITE_P(CloseOrDrop, HostEnd, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "Drop" : "Close"; });

// ---- Run without a usable host ----

TEST(RunWithoutHost, ReturnsAtOnceForAnUnusableAddressOrARefusedConnection) {
  int refusedPort = 0;
  {
    TestHost gone;
    refusedPort = gone.Port();
  }
  for (const int port : {0, 65536, -5, refusedPort}) {
    SCOPED_TRACE(port);
    RecordingPlugin plugin;
    ESDConnectionManager manager(port, "UUID", "registerPlugin", "{}", &plugin);
    EXPECT_EQ(manager.GetAsioContext(), nullptr);
    manager.Run();  // returns: the address is rejected or the connection attempt fails
    EXPECT_NE(manager.GetAsioContext(), nullptr);
    manager.SetState(1, "C");  // lost, returns normally
  }
}

TEST(RunWithoutHost, ConstructorTakesThePluginWhenThereIsOne) {
  RecordingPlugin plugin;
  ESDConnectionManager manager(1, "UUID", "registerPlugin", "{}", &plugin);
  EXPECT_EQ(plugin.mConnectionManager, &manager);
  ESDConnectionManager withoutPlugin(1, "UUID", "registerPlugin", "{}", nullptr);
  EXPECT_EQ(withoutPlugin.GetAsioContext(), nullptr);
  manager.ShowAlertForContext("C");  // no connection yet: lost
}
