// The frame entry: launch arguments, their messages and exit statuses, the host's language, and
// the process ending when the host ends the connection.
#include "ChildProcess.h"
#include "ESDMain.h"
#include "FrameTest.h"

using json = nlohmann::json;

namespace {
int CallEsdMain(std::vector<std::string> args, ESDBasePlugin* plugin) {
  args.insert(args.begin(), "plugin");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return esd_main(static_cast<int>(args.size()), argv.data(), plugin);
}
}  // namespace

// ---- Rejected arguments, observed through a manager attached to the logger ----
// (In a real start the messages are dropped: the entry attaches its manager only afterwards.)

struct RejectedCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

class RejectedArguments : public HostConnection, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedArguments, ReturnOneWithTheFirstFailingRulesMessage) {
  const auto& row = GetParam();
  Connect();
  host.ClearFrames();
  RecordingPlugin other;
  EXPECT_EQ(CallEsdMain(row.args, &other), 1);
  EXPECT_EQ(other.mConnectionManager, nullptr);
  const json log = {{"event", "logMessage"}, {"payload", {{"message", "ESDMain.cpp: " + row.message}}}};
  EXPECT_EQ(FramesUntilMarker(),
            (std::vector<std::string>{log.dump(), R"({"context":"marker","event":"showOk"})"}));
}

namespace {
std::vector<std::string> Args(const std::string& port, const std::string& uuid, const std::string& event,
                              const std::string& info) {
  return {"-port", port, "-pluginUUID", uuid, "-registerEvent", event, "-info", info};
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Launch, RejectedArguments,
    ::testing::Values(
        RejectedCase{"noArguments", {}, "Invalid number of parameters 1 instead of 9"},
        RejectedCase{"threeArguments", {"-port", "1", "-info"}, "Invalid number of parameters 4 instead of 9"},
        RejectedCase{"oneTooMany", [] { auto a = Args("1", "U", "R", "{}"); a.push_back("x"); return a; }(),
                     "Invalid number of parameters 10 instead of 9"},
        RejectedCase{"portNotANumber", Args("abc", "U", "R", "{}"), "Invalid port number"},
        RejectedCase{"portZero", Args("0", "U", "R", "{}"), "Invalid port number"},
        RejectedCase{"portEmpty", Args("", "", "", ""), "Invalid port number"},
        RejectedCase{"flagCaseDiffers", {"-PORT", "1", "-pluginUUID", "U", "-registerEvent", "R", "-info", "{}"},
                     "Invalid port number"},
        RejectedCase{"uuidEmpty", Args("1", "", "R", "{}"), "Invalid plugin UUID"},
        RejectedCase{"uuidSkippedAsUnknown", {"-port", "1", "-uuid", "U", "-registerEvent", "R", "-info", "{}"},
                     "Invalid plugin UUID"},
        RejectedCase{"registerEventEmpty", Args("1", "U", "", "{}"), "Invalid registerEvent"},
        RejectedCase{"infoEmpty", Args("1", "U", "R", ""), "Invalid info"},
        // A repeated flag leaves one of the four unset; the first missing one in order is reported.
        RejectedCase{"portTwiceDisplacesInfo", {"-port", "1", "-pluginUUID", "U", "-registerEvent", "R", "-port", "2"},
                     "Invalid info"},
        RejectedCase{"portTwiceDisplacesUUID", {"-port", "1", "-port", "2", "-registerEvent", "R", "-info", ""},
                     "Invalid plugin UUID"},
        RejectedCase{"valueTakenAsFlag", {"-port", "-pluginUUID", "U", "-registerEvent", "R", "-info", "{}", "x"},
                     "Invalid port number"}),
    RowName());

// ---- Real starts of a plugin process ----

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;  // "PORT" stands for the test host's port
  int exitStatus;
  std::string registration;  // empty: the process never connects
  std::string greeting;      // the localized "Greeting" the plugin reports
};

class PluginProcess : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(PluginProcess, StartsRegistersAndEndsWithTheConnection) {
  const auto& row = GetParam();
  TestHost host;
  std::vector<std::string> args;
  for (auto arg : row.args) {
    const auto at = arg.find("PORT");
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(host.Port()));
    args.push_back(arg);
  }
  ChildProcess plugin(FRAME_PROBE, args);

  if (!row.registration.empty()) {
    ASSERT_TRUE(host.WaitForConnection());
    EXPECT_EQ(host.WaitForFrames(1).at(0), row.registration);
    ASSERT_TRUE(host.SendEvent("keyDown", "act", "ctx", json::object()));
    const auto log = host.WaitForMessage([](const json& m) { return m.is_object() && m.value("event", "") == "logMessage"; });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->at("payload").at("message"), row.greeting);
    host.Close();
  }
  EXPECT_EQ(plugin.WaitForExit(TestHost::kWait), row.exitStatus) << plugin.Stderr();
  if (row.registration.empty()) {
    EXPECT_FALSE(host.Connected());
    EXPECT_TRUE(host.Frames().empty());
  }
  EXPECT_EQ(plugin.Stdout(), "");
}

namespace {
const std::string kReg = R"({"event":"R","uuid":"U"})";
std::vector<std::string> WithInfo(const std::string& info) { return Args("PORT", "U", "R", info); }
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Launch, PluginProcess,
    ::testing::Values(
        LaunchCase{"german", WithInfo(R"({"application":{"language":"de","version":"6"}})"), 0, kReg, "Hallo"},
        LaunchCase{"anyOrder", {"-info", R"({"application":{"language":"pt-BR"}})", "-registerEvent", "R", "-port", "PORT",
                                "-pluginUUID", "U"},
                   0, kReg, "Olá"},
        LaunchCase{"valueThatLooksLikeAFlag", {"-pluginUUID", "-registerEvent", "-registerEvent", "R", "-port", "PORT", "-info", "{}"},
                   0, R"({"event":"R","uuid":"-registerEvent"})", "Hello"},
        LaunchCase{"portWithTrailingLetters", Args("PORTabc", "U", "R", "{}"), 0, kReg, "Hello"},
        LaunchCase{"portWithBlankAndSign", Args(" +PORT", "U", "R", "{}"), 0, kReg, "Hello"},
        LaunchCase{"unknownFlagSkipped", {"-x", "y", "-port", "PORT", "-pluginUUID", "U", "-registerEvent", "R"}, 1, "", ""},
        // The info document never stops start-up; trouble with it means English.
        LaunchCase{"infoNotJson", WithInfo("language=de"), 0, kReg, "Hello"},
        LaunchCase{"infoArray", WithInfo(R"([{"application":{"language":"de"}}])"), 0, kReg, "Hello"},
        LaunchCase{"applicationNotObject", WithInfo(R"({"application":"de"})"), 0, kReg, "Hello"},
        LaunchCase{"languageNumber", WithInfo(R"({"application":{"language":7}})"), 0, kReg, "Hello"},
        LaunchCase{"infoWithTrailingText", WithInfo(R"({"application":{"language":"de"}} x)"), 0, kReg, "Hello"},
        LaunchCase{"infoWithComment", WithInfo(R"({"application":{"language":"de"}} // c)"), 0, kReg, "Hello"},
        // An empty or path-like language loads nothing: lookups return the key.
        LaunchCase{"languageEmpty", WithInfo(R"({"application":{"language":""}})"), 0, kReg, "Greeting"},
        LaunchCase{"languageTraversal", WithInfo(R"({"application":{"language":"../frame/de"}})"), 0, kReg, "Greeting"},
        // Ports the client cannot address end the connection before it starts.
        LaunchCase{"portNegative", Args("-5", "U", "R", "{}"), 0, "", ""},
        LaunchCase{"portTooLarge", Args("65536", "U", "R", "{}"), 0, "", ""},
        LaunchCase{"noArguments", {}, 1, "", ""}),
    RowName());

TEST(PluginProcessEnd, AHostDroppingTheConnectionEndsTheProcessWithZero) {
  TestHost host;
  ChildProcess plugin(FRAME_PROBE, Args(std::to_string(host.Port()), "U", "R", "{}"));
  ASSERT_TRUE(host.WaitForConnection());
  host.Drop();
  EXPECT_EQ(plugin.WaitForExit(TestHost::kWait), 0);
}
