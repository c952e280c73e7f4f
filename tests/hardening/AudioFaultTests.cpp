// Bad answers from the audio service, in process so the simulated service can be steered: the
// real frame connected to the test host, the plugin, the audio layer. A fault loses what it
// touches and nothing else; the plugin keeps answering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PluginOnTestHost.h"
#include "SimMachine.h"
#include "audio_json.h"

using CoreAudioSim::Direction;
using nlohmann::json;

namespace {

const std::string kSpeakers = StandardMachine::kSpeakers;
const std::string kHeadphones = StandardMachine::kHeadphones;
const std::string kLineOut = StandardMachine::kLineOut;

constexpr UInt32 kTransport = CoreAudioSim::FourCC("tran");
constexpr OSStatus kBadDevice = CoreAudioSim::FourCC("!dev");

// The standard machine's headphones, as the service holds them.
const CoreAudioSim::DeviceSpec kHeadphonesDevice = ParsedMachine(StandardMachine::Machine()).devices.at(1);

json SetState(const std::string& context, int state) {
  return {{"event", "setState"}, {"context", context}, {"payload", {{"state", state}}}};
}
json ShowAlert(const std::string& context) { return {{"event", "showAlert"}, {"context", context}}; }

// Output settings with devices saved by ID alone, as an old settings page may have stored them.
json ByID(const std::string& primary, const std::string& secondary = "", const char* strategy = "ID") {
  json settings = {{"direction", "output"}, {"primary", primary}, {"matchStrategy", strategy}};
  if (!secondary.empty()) settings["secondary"] = secondary;
  return {{"settings", settings}};
}
// Output settings with the devices as the audio layer lists them now, as the settings page stores them.
json Saved(const std::string& primary, const std::string& secondary = "", const char* strategy = "ID") {
  const auto devices = Halvane::Audio::GetAudioDeviceList(Halvane::Audio::AudioDeviceDirection::Output);
  json settings = {{"direction", "output"}, {"primary", devices.at(primary)}, {"matchStrategy", strategy}};
  if (!secondary.empty()) settings["secondary"] = devices.at(secondary);
  return {{"settings", settings}};
}
json Pressed(json payload, int state) {
  payload["state"] = state;
  return payload;
}

using Commands = std::vector<json>;

class AudioFaults : public PluginOnTestHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadMachine(StandardMachine::Machine()));
    Connect();
  }

  // The plugin still answers keys as usual.
  void ExpectHealthy() {
    Send("willAppear", kSetAction, "healthy", {{"settings", {{"direction", "output"}, {"primary", kSpeakers}}}});
    Send("willAppear", kSetAction, "healthy-lineout", {{"settings", {{"direction", "output"}, {"primary", kLineOut}}}});
    const auto commands = Sent();
    const auto count = [&](const json& command) { return std::count(commands.begin(), commands.end(), command); };
    const int speakersState = CoreAudioSim::DefaultDevice(Direction::Output) == 41 ? 0 : 1;
    EXPECT_EQ(count(SetState("healthy", speakersState)), 1);
    EXPECT_EQ(count(SetState("healthy-lineout", 1)), 1);
    Send("willDisappear", kSetAction, "healthy", json());
    Send("willDisappear", kSetAction, "healthy-lineout", json());
    Sent();
  }
};

// The commands but the log lines, and how many log lines there were.
Commands WithoutLogLines(const Commands& commands, int& logLines) {
  Commands kept;
  logLines = 0;
  for (const json& command : commands) {
    if (command.value("event", "") == "logMessage") {
      ++logLines;
    } else {
      kept.push_back(command);
    }
  }
  return kept;
}

// The spoiled device's record and the completed settings cannot be encoded: the settings page gets
// the lists without that device, the write-back is lost, the log says so, and nothing else is lost.
TEST_F(AudioFaults, DeviceNamesThatAreNotUtf8) {
  struct Case {
    const char* name;
    void (*spoil)(CoreAudioSim::DeviceSpec&);
  };
  const Case cases[] = {
      {"device name", [](CoreAudioSim::DeviceSpec& d) { d.name = "USB \xff\xfe Headphones"; }},
      {"manufacturer", [](CoreAudioSim::DeviceSpec& d) { d.manufacturer = "Ac\xc0\xafme"; }},
      {"model", [](CoreAudioSim::DeviceSpec& d) { d.modelUID = "H1\xed\xa0\x80"; }},
      {"data source", [](CoreAudioSim::DeviceSpec& d) { d.output.dataSource = CoreAudioSim::DataSources{1, {{1, "Line \x80"}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreAudioSim::DeviceSpec spoiled = kHeadphonesDevice;
    c.spoil(spoiled);
    CoreAudioSim::UpdateDevice(spoiled);

    int logLines = 0;
    Send("sendToPlugin", kSetAction, "inspector", {{"event", "getDeviceList"}});
    const Commands answer = WithoutLogLines(Sent(), logLines);
    EXPECT_EQ(logLines, 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_FALSE(answer[0]["payload"]["outputDevices"].contains(kHeadphones));
    EXPECT_TRUE(answer[0]["payload"]["outputDevices"].contains(kSpeakers));

    // A key saved by ID alone still shows its state.
    Send("willAppear", kSetAction, "saved", ByID(kHeadphones));
    EXPECT_EQ(WithoutLogLines(Sent(), logLines), Commands{SetState("saved", 1)});
    EXPECT_EQ(logLines, 1);

    // A press still makes the device the default; every output key follows.
    Send("keyUp", kSetAction, "pressed", Pressed(ByID(kHeadphones), 1));
    EXPECT_EQ(WithoutLogLines(Sent(), logLines), (Commands{SetState("pressed", 0), SetState("saved", 0)}));
    EXPECT_EQ(logLines, 1);
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 43u);

    Send("willDisappear", kSetAction, "saved", json());
    Send("willDisappear", kSetAction, "pressed", json());
    CoreAudioSim::UpdateDevice(kHeadphonesDevice);
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    Sent();
    ExpectHealthy();
  }
}

// A device whose state cannot be read stops the walk over the keys at its key; the keys before it
// are updated, the lock is let go, and the next notification reaches every key again.
TEST_F(AudioFaults, ErrorInTheMiddleOfANotificationWalk) {
  const int keys = 30;
  const int failing = 15;
  const auto context = [](int i) { return "walk-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < keys; ++i) {
    Send("willAppear", kSetAction, context(i), Saved(i == failing ? kLineOut : kSpeakers, "", "Fuzzy"));
  }
  Sent();

  CoreAudioSim::FailWith(45, kTransport, kAudioObjectPropertyScopeOutput, kBadDevice);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  Commands expected;
  for (int i = 0; i < failing; ++i) expected.push_back(SetState(context(i), 1));
  EXPECT_EQ(Sent(), expected);
  ExpectHealthy();

  CoreAudioSim::ClearFailures();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  expected.clear();
  for (int i = 0; i < keys; ++i) expected.push_back(SetState(context(i), i == failing ? 1 : 0));
  EXPECT_EQ(Sent(), expected);
}

// A notification whose new default cannot be read is skipped; the next one is delivered.
TEST_F(AudioFaults, DefaultThatCannotBeReadInANotification) {
  Send("willAppear", kSetAction, "key", Saved(kSpeakers));
  EXPECT_EQ(Sent(), Commands{SetState("key", 0)});
  CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kAudioObjectPropertyScopeGlobal, CoreAudioSim::FourCC("!obj"));
  CoreAudioSim::SetDefaultDevice(Direction::Output, 43);
  EXPECT_EQ(Sent(), Commands{});
  CoreAudioSim::ClearFailures();
  CoreAudioSim::SetDefaultDevice(Direction::Output, 45);
  EXPECT_EQ(Sent(), Commands{SetState("key", 1)});
}

TEST_F(AudioFaults, DefaultThatNamesNoDevice) {
  for (const AudioObjectID number : {0u, 999u}) {
    SCOPED_TRACE(number);
    Send("willAppear", kSetAction, "set", Saved(kSpeakers));
    Send("willAppear", kToggleAction, "toggle", Saved(kSpeakers, kHeadphones));
    Send("willAppear", kSetAction, "empty", {{"settings", {{"direction", "output"}}}});
    Sent();
    CoreAudioSim::SetDefaultDevice(Direction::Output, number);
    EXPECT_EQ(Sent(), (Commands{SetState("empty", 1), SetState("set", 1), ShowAlert("toggle")}));
    // Keys appearing now compare with a default that no device has.
    Send("didReceiveSettings", kToggleAction, "toggle", Saved(kSpeakers, kHeadphones));
    EXPECT_EQ(Sent(), Commands{ShowAlert("toggle")});
    // A press brings a device back as the default.
    Send("keyUp", kSetAction, "set", Pressed(Saved(kSpeakers), 1));
    EXPECT_EQ(Sent(), (Commands{SetState("empty", 1), SetState("set", 0), SetState("toggle", 0)}));
    for (const char* key : {"set", "toggle", "empty"}) Send("willDisappear", kSetAction, key, json());
    Sent();
  }
}

// The service answers "bad device" for a device that went away between two of its calls.
TEST_F(AudioFaults, DeviceUnpluggedDuringAKeyPress) {
  struct Case {
    const char* name;
    const char* action;
    json payload;
    Commands afterwards;  // once the device answers again
  };
  const Case cases[] = {
      {"set key", kSetAction, Pressed(Saved(kHeadphones), 1), {SetState("press", 0)}},
      {"toggle key, to its secondary", kToggleAction, Pressed(Saved(kSpeakers, kHeadphones), 0), {SetState("press", 1)}},
      {"toggle key, fuzzy", kToggleAction, Pressed(Saved(kHeadphones, kSpeakers, "Fuzzy"), 1), {SetState("press", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreAudioSim::FailWith(43, kTransport, kAudioObjectPropertyScopeOutput, kBadDevice);
    Send("keyUp", c.action, "press", c.payload);
    EXPECT_EQ(Sent(), Commands{});
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 41u);

    CoreAudioSim::ClearFailures();
    Send("keyUp", c.action, "press", c.payload);
    EXPECT_EQ(Sent(), c.afterwards);
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 43u);

    Send("willDisappear", c.action, "press", json());
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    Sent();
  }
  ExpectHealthy();
}

// Presses race with the device coming and going on another thread. Whatever interleaving happens,
// every command is about a pressed key, and the plugin ends up answering as usual.
TEST_F(AudioFaults, PressesWhileADeviceComesAndGoes) {
  const std::vector<std::string> contexts = {"race-set", "race-toggle", "race-fuzzy"};
  const int rounds = 1000;
  std::thread unplugging([&] {
    for (int i = 0; i < rounds; ++i) {
      CoreAudioSim::RemoveDevice(43);
      CoreAudioSim::AddDevice(kHeadphonesDevice);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    Send("keyUp", kSetAction, contexts[0], Pressed(ByID(i % 2 ? kHeadphones : kSpeakers), 1));
    Send("keyUp", kToggleAction, contexts[1], Pressed(ByID(kSpeakers, kHeadphones), i % 2));
    Send("keyUp", kToggleAction, contexts[2], Pressed(ByID(kHeadphones, kSpeakers, "Fuzzy"), i % 2));
    Send("sendToPlugin", kSetAction, contexts[0], {{"event", "getDeviceList"}});
  }
  unplugging.join();
  const auto commands = Sent();

  EXPECT_FALSE(commands.empty());
  for (const json& command : commands) {
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), command.value("context", "")), contexts.end())
        << command.dump();
  }
  for (const auto& context : contexts) Send("willDisappear", kSetAction, context, json());
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  Sent();
  ExpectHealthy();
}

}  // namespace
