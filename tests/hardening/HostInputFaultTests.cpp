// Bad input from the host, sent to the real velloran-sim: whatever arrives, the process stays up,
// answers what the plugin's rules say it answers, and still answers a normal key afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimPlugin.h"
#include "TestHost.h"

using namespace Hardening;

namespace {

json SetState(const std::string& context, int state) {
  return {{"event", "setState"}, {"context", context}, {"state", state}};
}
json Answer(const char* event, const std::string& context) { return {{"event", event}, {"context", context}}; }

// `depth` nested openers around `core`, closed again unless `closed` is false.
std::string Nested(std::size_t depth, const std::string& open, const std::string& core, const std::string& close,
                   bool closed = true) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + core.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += core;
  if (closed) {
    for (std::size_t i = 0; i < depth; ++i) text += close;
  }
  return text;
}

class HostInput : public testing::Test {
 protected:
  SimPlugin mPlugin;
};

TEST_F(HostInput, FramesOf16MiB) {
  ASSERT_TRUE(mPlugin.Registered());
  const std::size_t size = 16u << 20;
  // A key whose context fills the frame is answered with that context.
  const std::string context(size - 200, 'c');
  auto answers = mPlugin.Exchange({Event("willAppear", kSetAction, context, {{"settings", OutputSettings(kSpeakers)}})});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("context", "").size(), context.size());
  // Text that is no JSON, and a JSON string of the same size, are ignored.
  answers = mPlugin.Exchange({std::string(size, '{'), "\"" + std::string(size - 2, 's') + "\""});
  EXPECT_EQ(answers, std::vector<json>{});
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, HundredThousandEventsInOneBurst) {
  ASSERT_TRUE(mPlugin.Registered());
  std::vector<std::string> burst;
  std::vector<json> expected;
  for (int i = 0; i < 100000; ++i) {
    const std::string context = "burst-" + std::to_string(i);
    if (i % 2 == 0) {
      burst.push_back(Event("willAppear", kSetAction, context, {{"settings", OutputSettings(kHeadphones)}}));
      expected.push_back(SetState(context, 1));
    } else {
      burst.push_back(Event("keyDown", kSetAction, context, {{"settings", OutputSettings(kHeadphones)}}));
    }
  }
  // Every answer once, in order. The deadline is for a plugin that stops answering: a sanitizer
  // build on a busy machine needs well over a minute for the burst.
  EXPECT_EQ(Reduced(mPlugin.Exchange(burst, std::chrono::seconds(240))), expected);
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, EscapesThatDecodeToInvalidText) {
  ASSERT_TRUE(mPlugin.Registered());
  struct Case {
    const char* escaped;                 // the context as written in the frame
    std::optional<std::string> decoded;  // none: the frame is not JSON and is dropped
  };
  const Case cases[] = {
      {R"(\udc80)", std::nullopt},        // lone low surrogate
      {R"(\ud800)", std::nullopt},        // lone high surrogate at the end
      {R"(\ud800x)", std::nullopt},       // high surrogate followed by text
      {R"(\ud800\u0041)", std::nullopt},  // high surrogate followed by no low one
      {R"(\udc80\ud800)", std::nullopt},  // a pair in the wrong order
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {R"(\uffff)", "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string frame = std::string(R"({"event":"willAppear","action":")") + kSetAction + R"(","context":")" +
                              c.escaped + R"(","payload":)" + json{{"settings", OutputSettings(kSpeakers)}}.dump() +
                              "}";
    std::vector<json> expected;
    if (c.decoded) expected.push_back(SetState(*c.decoded, 0));
    EXPECT_EQ(Reduced(mPlugin.Exchange({frame})), expected);
  }
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, BinaryFramesAreIgnored) {
  ASSERT_TRUE(mPlugin.Registered());
  mPlugin.Host().SendBinary(Event("willAppear", kSetAction, "binary", {{"settings", OutputSettings(kSpeakers)}}));
  mPlugin.Host().SendBinary(std::string("\xff\xfe\x00\x01 not text", 14));
  mPlugin.Host().SendBinary("");
  EXPECT_EQ(mPlugin.Exchange({}), std::vector<json>{});
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, JsonNestedAMillionLevels) {
  ASSERT_TRUE(mPlugin.Registered());
  const std::size_t depth = 1000000;
  const std::string head = std::string(R"({"event":"willAppear","action":")") + kSetAction + R"(","context":"deep",)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"arrays", Nested(depth, "[", "", "]")},
      {"objects", Nested(depth, R"({"a":)", "1", "}")},
      {"unclosed arrays", Nested(depth, "[", "", "]", false)},
      {"in the payload", head + R"("payload":)" + Nested(depth, R"({"a":)", "1", "}") + "}"},
      {"in the settings", head + R"("payload":{"settings":)" + Nested(depth, "[", "", "]") + "}}"},
      {"in a device", head + R"("payload":{"settings":{"direction":"output","primary":)" +
                          Nested(depth, R"({"id":)", "1", "}") + "}}}"},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    mPlugin.Exchange({frame});
    ASSERT_TRUE(mPlugin.Process().Running()) << "velloran-sim ended on JSON nested " << depth << " levels";
  }
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, EventsForContextsNeverSeen) {
  ASSERT_TRUE(mPlugin.Registered());
  struct Case {
    const char* event;
    const char* action;
    json payload;
    std::vector<json> expected;  // contexts filled in below
  };
  const Case cases[] = {
      {"keyUp", kSetAction, {{"state", 1}}, {}},
      {"keyDown", kSetAction, {{"settings", OutputSettings(kHeadphones)}}, {}},
      {"willDisappear", kSetAction, json(), {}},
      {"didReceiveSettings", kSetAction, {{"settings", OutputSettings(kHeadphones)}}, {SetState("", 1)}},
      // A key pressed before it appeared: the set key's device is the default, the reported state is re-sent.
      {"keyUp", kSetAction, {{"settings", OutputSettings(kSpeakers)}, {"state", 1}}, {SetState("", 1)}},
      {"sendToPlugin", kSetAction, {{"event", "getDeviceList"}}, {Answer("sendToPropertyInspector", "")}},
      {"sendToPlugin", kSetAction, {{"event", "somethingElse"}}, {}},
      {"deviceDidConnect", "", json(), {}},
      {"systemDidWakeUp", "", json(), {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string context = "unseen-" + std::to_string(n++);
    SCOPED_TRACE(context + " " + c.event);
    auto expected = c.expected;
    for (json& command : expected) command["context"] = context;
    EXPECT_EQ(Reduced(mPlugin.Exchange({Event(c.event, c.action, context, c.payload)})), expected);
  }
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, KeyUpPayloadsOfEveryWrongType) {
  ASSERT_TRUE(mPlugin.Registered());
  const json settings = OutputSettings(kSpeakers);  // a set key whose device is the default
  const auto withSettings = [&](const json& value) { return json{{"settings", value}, {"state", 1}}; };
  const auto withPrimary = [&](const json& value) {
    json s = settings;
    s["primary"] = value;
    return json{{"settings", s}, {"state", 1}};
  };
  const auto withState = [&](const json& value) { return json{{"settings", settings}, {"state", value}}; };
  const auto withMember = [&](const char* member, const json& value) {
    json s = settings;
    s[member] = value;
    return json{{"settings", s}, {"state", 1}};
  };
  json deviceWithNumberName = DeviceObject(kSpeakers);
  deviceWithNumberName["displayName"] = 7;

  struct Case {
    const char* name;
    json payload;
    std::optional<int> answeredState;  // the state the set key re-sends; none: nothing is answered
  };
  const std::vector<Case> cases = {
      {"payload null", nullptr, std::nullopt},
      {"payload number", 5, std::nullopt},
      {"payload string", "settings", std::nullopt},
      {"payload array", json::array({settings}), std::nullopt},
      {"payload boolean", true, std::nullopt},
      // Settings that are no object read as the defaults: an input key without devices.
      {"settings null", withSettings(nullptr), std::nullopt},
      {"settings number", withSettings(1), std::nullopt},
      {"settings string", withSettings("output"), std::nullopt},
      {"settings array", withSettings(json::array({settings})), std::nullopt},
      {"settings boolean", withSettings(false), std::nullopt},
      // A saved device that is no device object is rejected as a whole.
      {"primary null", withPrimary(nullptr), std::nullopt},
      {"primary number", withPrimary(41), std::nullopt},
      {"primary array", withPrimary(json::array({kSpeakers})), std::nullopt},
      {"primary boolean", withPrimary(true), std::nullopt},
      {"primary empty object", withPrimary(json::object()), std::nullopt},
      {"primary with a number for a name", withPrimary(deviceWithNumberName), std::nullopt},
      // A direction that is not "output" reads as input: the output device cannot become the input default.
      {"direction number", withMember("direction", 0), std::nullopt},
      {"direction null", withMember("direction", nullptr), std::nullopt},
      {"role array", withMember("role", json::array()), 1},
      {"matchStrategy object", withMember("matchStrategy", json::object()), 1},
      // A state that is no integer reads as 0; integers keep their low 32 bits.
      {"state string", withState("1"), 0},
      {"state fraction", withState(1.5), 0},
      {"state boolean", withState(true), 0},
      {"state null", withState(nullptr), 0},
      {"state array", withState(json::array({1})), 0},
      {"state object", withState(json::object()), 0},
      {"state negative", withState(-1), -1},
      {"state 2^32 + 1", withState(4294967297LL), 1},
      {"state 2^40", withState(1099511627776LL), 0},
      {"state 2^64 - 1", withState(18446744073709551615ULL), -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = "wrong-" + std::to_string(n++);
    std::vector<json> expected;
    if (c.answeredState) expected.push_back(SetState(context, *c.answeredState));
    EXPECT_EQ(Reduced(mPlugin.Exchange({Event("keyUp", kSetAction, context, c.payload)})), expected);
  }
  mPlugin.ExpectHealthy();
}

TEST_F(HostInput, EventsWithFieldsOfTheWrongType) {
  ASSERT_TRUE(mPlugin.Registered());
  const json settings = {{"settings", OutputSettings(kSpeakers)}};
  // Fields that are no strings read as empty: the event name then matches nothing.
  const std::vector<std::string> frames = {
      json{{"event", 1}, {"context", "f"}, {"payload", settings}}.dump(),
      json{{"event", json::array({"willAppear"})}, {"context", "f"}, {"payload", settings}}.dump(),
      json{{"event", "WillAppear"}, {"context", "f"}, {"payload", settings}}.dump(),
      json::array({"willAppear"}).dump(),
      "null",
      "",
      R"({"event":"willAppear","context":"f","payload":{}} trailing)",
      R"({"event":"willAppear", /* comment */ "context":"f"})",
  };
  EXPECT_EQ(mPlugin.Exchange(frames), std::vector<json>{});
  // A context that is no string reads as the empty context.
  EXPECT_EQ(Reduced(mPlugin.Exchange({json{{"event", "willAppear"}, {"action", kSetAction}, {"context", 5}, {"payload", settings}}.dump()})),
            std::vector<json>{SetState("", 0)});
  mPlugin.ExpectHealthy();
}

// The host information is read before anything else, from one launch argument: as deep as the
// system lets an argument be (128 KiB), it still only picks the language.
TEST(LaunchInput, HostInformationNestedAsDeepAsAnArgumentAllows) {
  const std::size_t depth = (128 * 1024 - 64) / 6;
  const std::string info = R"({"application":)" + Nested(depth, R"({"a":)", "1", "}") + "}";
  TestHost host;
  DeviceFile machine(StandardMachine::Machine());
  ChildProcess process(BuiltExecutable("velloran-sim"), PluginLaunchArguments(host.Port(), "UUID-1", info),
                       {{"VELLORAN_SIM_AUDIO", machine.Path()}});
  const bool connected = host.WaitForConnection();
  ASSERT_TRUE(connected) << "velloran-sim " << (process.Running() ? "runs" : "ended") << ": "
                         << process.Stderr().substr(0, 2000);
  EXPECT_TRUE(host.WaitForMessage([](const json& m) { return m.value("event", "") == "registerPlugin"; }));
  host.Close();
  EXPECT_EQ(process.WaitForExit(TestHost::kWait), 0);
}

}  // namespace
