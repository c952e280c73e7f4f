// Plays OpenDeck's launch of the plugin on the packaged bundle, installed by scripts/install into a
// temporary HOME, against a private PulseAudio server: the executable that OpenDeck picks from the
// manifests, started as OpenDeck starts it, registers first, switches the server's default from a key
// and follows a change made with pactl, naming only contexts it was given; then it is killed, as
// OpenDeck stops a plugin. A volume dial of the installed bundle turns, mutes and unmutes the
// server's sink, as pactl reads it.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ChildProcess.h"
#include "HostProtocol.h"
#include "PluginLaunch.h"
#include "SoundServer.h"
#include "TestHost.h"

using nlohmann::json;

namespace {

const std::string kFolderName = "com.halvane.velloran.sdPlugin";
const char* const kToggle = "com.halvane.velloran.toggle";
const char* const kSet = "com.halvane.velloran.set";
const char* const kVolume = "com.halvane.velloran.volume";

json ReadJson(const std::string& file) {
  std::ifstream in(file);
  return json::parse(in);
}

// The path OpenDeck runs: manifest.json with manifest.linux.json merged over it (RFC 7396), then
// CodePathLin of an OS entry for linux, else CodePaths[target triple], else CodePath.
std::string OpenDeckCodePath(const std::string& plugin) {
  json manifest = ReadJson(plugin + "/manifest.json");
  manifest.merge_patch(ReadJson(plugin + "/manifest.linux.json"));
  bool forLinux = false;
  for (const auto& os : manifest.value("OS", json::array())) forLinux = forLinux || os.value("Platform", "") == "linux";
  if (!forLinux) return "";
  if (manifest.contains("CodePathLin")) return manifest["CodePathLin"];
  const json paths = manifest.value("CodePaths", json::object());
  if (paths.contains("x86_64-unknown-linux-gnu")) return paths["x86_64-unknown-linux-gnu"];
  return manifest.value("CodePath", "");
}

// The -info document OpenDeck hands over.
std::string OpenDeckInfo() {
  HostInfoOptions options;
  options.font = "Noto Sans";
  options.language = "de";
  options.platform = "linux";
  options.platformVersion = "6.1.0";
  options.version = "2.5.0";
  options.devicePixelRatio = 1;
  options.deviceID = "opendeck-1";
  options.deviceName = "Stream Deck MK.2";
  options.deviceType = 7;
  options.pluginUUID = kFolderName;
  options.pluginVersion = "1.0.0.0";
  return HostInfo(options).dump();
}

struct Key {
  const char* action;
  const char* context;
  int column;
  const char* primary;
  const char* secondary;
};
const Key kOutputToggle{kToggle, "opendeck-1.0.0", 0, "output/velloran_output_1", "output/velloran_output_2"};
const Key kOutputSet{kSet, "opendeck-1.1.0", 1, "output/velloran_output_2", ""};

// The payload of willAppear, keyDown, keyUp and didReceiveSettings as OpenDeck sends it.
json OpenDeckPayload(const Key& key, int state) {
  return {{"settings",
           {{"direction", "output"},
            {"role", "default"},
            {"primary", key.primary},
            {"secondary", key.secondary},
            {"matchStrategy", "ID"}}},
          {"coordinates", {{"column", key.column}, {"row", 0}}},
          {"controller", "Keypad"},
          {"state", state},
          {"isInMultiAction", false}};
}

// The payload of a dial's events as OpenDeck sends them: the Encoder controller, the dial's settings
// (a new volume dial's: the default output, 2 % a tick) and coordinates, and what the event adds (a
// turn's ticks, a touch's place).
json OpenDeckDialPayload(const json& added = json::object()) {
  json payload = {{"settings", {{"direction", "output"}}},
                  {"coordinates", {{"column", 0}, {"row", 0}}},
                  {"controller", "Encoder"}};
  payload.update(added);
  return payload;
}
const char* const kDial = "opendeck-1.dial.0";

// The sink's volume, every channel's percent, and its mute, as pactl reads them:
// "Volume: front-left: 39322 /  60% / -13.31 dB,   front-right: ..." and "Mute: yes".
std::vector<int> SinkPercents(const std::string& sink) {
  const std::string out = Pactl({"get-sink-volume", sink}).out;
  const std::string first = out.substr(0, out.find('\n'));
  std::vector<int> percents;
  for (std::size_t sign = first.find('%'); sign != std::string::npos; sign = first.find('%', sign + 1)) {
    std::size_t digits = sign;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(first[digits - 1]))) --digits;
    if (digits < sign) percents.push_back(std::stoi(first.substr(digits, sign - digits)));
  }
  return percents;
}
bool SinkMuted(const std::string& sink) { return Pactl({"get-sink-mute", sink}).out.find("yes") != std::string::npos; }

std::string DefaultSink() {
  std::string out = Pactl({"get-default-sink"}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class OpenDeckLoader : public testing::Test {
 protected:
  void SetUp() override {
    RequireSoundServer();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Pactl({"set-default-sink", "velloran_output_1"}).status, 0);
    ASSERT_TRUE(WaitUntil([] { return DefaultSink() == "velloran_output_1"; }));

    char home[] = "/tmp/velloran-opendeck-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    mHome = home;
    const auto installed = RunCommand({"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "HOME=" + mHome,
                                       VELLORAN_SOURCE_DIR "/scripts/install", "--host", "opendeck", "--bundle",
                                       VELLORAN_PACKAGE_DIR "/" + kFolderName});
    ASSERT_EQ(installed.status, 0) << installed.out;
    mPlugin = mHome + "/.config/opendeck/plugins/" + kFolderName;
  }

  void TearDown() override {
    mProcess.reset();
    if (!mHome.empty()) RunCommand({"rm", "-rf", mHome});
    // What a test changed of the shared server's sink besides its default.
    if (!mSinkBefore.empty()) {
      Pactl({"set-sink-volume", "velloran_output_1", mSinkBefore});
      Pactl({"set-sink-mute", "velloran_output_1", "0"});
    }
  }

  // OpenDeck's launch: the folder as working directory, the environment inherited, eight arguments.
  void Launch() {
    const std::string codePath = OpenDeckCodePath(mPlugin);
    ASSERT_EQ(codePath, "velloran-linux");
    const std::string executable = mPlugin + "/" + codePath;
    // OpenDeck sets the execute bit itself.
    ASSERT_EQ(chmod(executable.c_str(), 0755), 0);
    mProcess = std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"-C", mPlugin, executable, "-port", std::to_string(mHost.Port()), "-pluginUUID",
                                 kFolderName, "-registerEvent", "registerPlugin", "-info", OpenDeckInfo()});
    ASSERT_TRUE(mHost.WaitForConnection()) << mProcess->Stderr();
  }

  void Appear(const Key& key) {
    mHost.SendEvent("willAppear", key.action, key.context, OpenDeckPayload(key, 0));
    mHost.SendEvent("titleParametersDidChange", key.action, key.context,
                    {{"coordinates", {{"column", key.column}, {"row", 0}}},
                     {"settings", OpenDeckPayload(key, 0)["settings"]},
                     {"state", 0},
                     {"title", ""},
                     {"titleParameters",
                      {{"fontFamily", ""},
                       {"fontSize", 16},
                       {"fontStyle", ""},
                       {"fontUnderline", false},
                       {"showTitle", true},
                       {"titleAlignment", "middle"},
                       {"titleColor", "#ffffff"}}}});
  }

  int LastState(const std::string& context) const {
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->value("event", "") == "setState" && it->value("context", "") == context) {
        return it->at("payload").value("state", -1);
      }
    }
    return -1;
  }

  void ExpectState(const Key& key, int state) const {
    EXPECT_TRUE(WaitUntil([&] { return LastState(key.context) == state; }, TestHost::kWait))
        << key.context << " shows " << LastState(key.context) << ", not " << state;
  }

  // The last "value" text the dial's strip was given, empty before any.
  std::string StripValue() const {
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const auto feedback = CommandFeedback(*it, kDial);
      if (feedback && feedback->contains("value")) return feedback->value("value", "");
    }
    return {};
  }
  void ExpectStrip(const std::string& value) const {
    EXPECT_TRUE(WaitUntil([&] { return StripValue() == value; }, TestHost::kWait))
        << "the strip shows \"" << StripValue() << "\", not \"" << value << "\"";
  }

  std::string mHome;
  std::string mPlugin;
  std::string mSinkBefore;  // the sink's volume before a dial test, as pactl takes it ("100%")
  TestHost mHost;
  std::unique_ptr<ChildProcess> mProcess;
};

TEST_F(OpenDeckLoader, InstalledBundleRegistersSwitchesAndFollowsTheServer) {
  Launch();
  if (HasFatalFailure()) return;
  // The first frame is the registration, under the folder's name.
  const auto first = mHost.WaitForFrames(1);
  ASSERT_FALSE(first.empty());
  const json registration = json::parse(first.front());
  EXPECT_EQ(registration.value("event", ""), "registerPlugin");
  EXPECT_EQ(registration.value("uuid", ""), kFolderName);

  Appear(kOutputToggle);
  Appear(kOutputSet);
  ExpectState(kOutputToggle, 0);
  ExpectState(kOutputSet, 1);

  mHost.SendEvent("keyDown", kOutputToggle.action, kOutputToggle.context, OpenDeckPayload(kOutputToggle, 0));
  mHost.SendEvent("keyUp", kOutputToggle.action, kOutputToggle.context, OpenDeckPayload(kOutputToggle, 0));
  ExpectState(kOutputToggle, 1);
  ExpectState(kOutputSet, 0);
  EXPECT_TRUE(WaitUntil([] { return DefaultSink() == "velloran_output_2"; })) << DefaultSink();

  ASSERT_EQ(Pactl({"set-default-sink", "velloran_output_1"}).status, 0);
  ExpectState(kOutputToggle, 0);
  ExpectState(kOutputSet, 1);

  // OpenDeck drops a command whose context it did not give.
  const std::set<std::string> given{kOutputToggle.context, kOutputSet.context};
  for (const auto& message : mHost.Messages()) {
    if (message.contains("context")) {
      EXPECT_TRUE(given.count(message.value("context", ""))) << message.dump();
    }
  }

  // OpenDeck stops a plugin by killing it.
  mProcess->Signal(SIGKILL);
  EXPECT_EQ(mProcess->WaitForExit(TestHost::kWait), -1);
  EXPECT_TRUE(mHost.WaitForDisconnect());
}

TEST_F(OpenDeckLoader, TheInstalledBundlesDialTurnsMutesAndUnmutesTheSink) {
  // The default sink, as SetUp left it.
  const std::string sink = "velloran_output_1";
  const std::vector<int> before = SinkPercents(sink);
  if (!before.empty()) mSinkBefore = std::to_string(*std::max_element(before.begin(), before.end())) + "%";
  ASSERT_EQ(Pactl({"set-sink-mute", sink, "0"}).status, 0);
  ASSERT_EQ(Pactl({"set-sink-volume", sink, "50%"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return SinkPercents(sink) == std::vector<int>{50, 50} && !SinkMuted(sink); }));
  Launch();
  if (HasFatalFailure()) return;

  // OpenDeck offers the action on a dial as the merged manifests list its controllers, and draws its
  // strip in the layout and with the icon they name.
  json manifest = ReadJson(mPlugin + "/manifest.json");
  manifest.merge_patch(ReadJson(mPlugin + "/manifest.linux.json"));
  json volume;
  for (const auto& action : manifest.value("Actions", json::array())) {
    if (action.value("UUID", "") == kVolume) volume = action;
  }
  const json controllers = volume.value("Controllers", json::array());
  EXPECT_NE(std::find(controllers.begin(), controllers.end(), "Encoder"), controllers.end()) << volume.dump();
  const json encoder = volume.value("Encoder", json::object());
  EXPECT_EQ(encoder.value("layout", ""), "$B1");
  struct stat icon;
  EXPECT_EQ(stat((mPlugin + "/" + encoder.value("Icon", "") + ".png").c_str(), &icon), 0) << encoder.dump();

  mHost.SendEvent("willAppear", kVolume, kDial, OpenDeckDialPayload({{"state", 0}, {"isInMultiAction", false}}));
  ExpectStrip("50 %");

  mHost.SendEvent("dialRotate", kVolume, kDial, OpenDeckDialPayload({{"ticks", 5}, {"pressed", false}}));
  ExpectStrip("60 %");
  EXPECT_TRUE(WaitUntil([&] { return SinkPercents(sink) == std::vector<int>{60, 60}; }))
      << testing::PrintToString(SinkPercents(sink));

  // A push mutes; the strip says so in the host's language, from the installed bundle's texts.
  mHost.SendEvent("dialDown", kVolume, kDial, OpenDeckDialPayload());
  mHost.SendEvent("dialUp", kVolume, kDial, OpenDeckDialPayload());
  EXPECT_TRUE(WaitUntil([&] { return SinkMuted(sink); }));
  const std::string muted = ReadJson(mPlugin + "/de.json").at("Localization").value("volumeMuted", "");
  ASSERT_FALSE(muted.empty());
  ExpectStrip(muted);

  // A tap unmutes, at the volume the turn left.
  mHost.SendEvent("touchTap", kVolume, kDial, OpenDeckDialPayload({{"tapPos", {100, 50}}, {"hold", false}}));
  EXPECT_TRUE(WaitUntil([&] { return !SinkMuted(sink); }));
  ExpectStrip("60 %");
  EXPECT_EQ(SinkPercents(sink), (std::vector<int>{60, 60}));
}

}  // namespace
