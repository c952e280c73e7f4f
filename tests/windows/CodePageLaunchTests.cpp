// The launch arguments under Wine in two ANSI code pages, 1252 (German) and 932 (Japanese), each in
// a Wine prefix of its own whose locale is generated here with localedef: the real velloran.exe
// registers with a plugin UUID in any script and speaks the language of an "-info" whose text is
// not ASCII, and so does the frame's probe. Built for Linux; run by the Windows build's ctest with
// VELLORAN_WINDOWS_BIN_DIR and VELLORAN_WINDOWS_FRAME_DIR naming the cross build's executables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "TestHost.h"

using nlohmann::json;

namespace {

std::string FromEnv(const char* name, const std::string& file) {
  const char* dir = std::getenv(name);
  return dir != nullptr ? std::string(dir) + "/" + file : std::string();
}

// A program's full path from PATH: a child process is started by path.
std::string FromPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Names with a character of each kind that a code page loses or bends: one 1252 has, two only 932
// has, and a full-width quote that 1252's best fit would turn into a real one.
const std::string kUUID = "UUID-Ger\u00e4t-\u65e5\u672c-\uff02";
const std::string kInfo = R"({"application":{"language":"de"},"devices":[{"name":"Ger\u00e4t \u65e5\u672c \uff02"}]})";

struct CodePage {
  const char* name;
  const char* locale;  // the Linux locale Wine takes its own from
  int ansi;            // the ANSI code page that gives
};

class CodePageLaunch : public testing::TestWithParam<CodePage> {
 protected:
  void SetUp() override {
    if (FromEnv("VELLORAN_WINDOWS_BIN_DIR", "").empty() || FromEnv("VELLORAN_WINDOWS_FRAME_DIR", "").empty()) {
      GTEST_SKIP() << "VELLORAN_WINDOWS_BIN_DIR and VELLORAN_WINDOWS_FRAME_DIR name no Windows build";
    }
    char pattern[] = "/tmp/velloran-codepage.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    const std::string locales = mDir + "/locales";
    std::filesystem::create_directories(locales);
    const std::string locale = GetParam().locale;
    const std::string language = locale.substr(0, locale.find('.'));
    ASSERT_EQ(Run(FromPath("localedef"), {"-i", language, "-f", "UTF-8", locales + "/" + locale}), 0)
        << "localedef could not make " << locale;
    mEnv = {{"WINEPREFIX", mDir + "/prefix"}, {"WINEARCH", "win64"}, {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree=d;mshtml=d"}, {"LOCPATH", locales}, {"LANG", locale},
            {"LC_ALL", locale}};
    // The prefix is made on the first start.
    ASSERT_EQ(Run(FromPath("wine"), {"cmd", "/c", "exit"}), 0) << "Wine could not make its prefix";
  }

  void TearDown() override {
    if (mDir.empty()) return;
    Run(FromPath("wineserver"), {"-k"});
    Run(FromPath("wineserver"), {"-w"});
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }

  int Run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(program, args, mEnv);
    const auto status = child.WaitForExit(kStart * 3);
    if (!status) child.Stop(std::chrono::seconds(1));
    return status.value_or(-1);
  }

  std::unique_ptr<ChildProcess> Launch(const std::string& exe, TestHost& host) {
    std::vector<std::string> args{exe};
    for (std::string& arg : PluginLaunchArguments(host.Port(), kUUID, kInfo)) args.push_back(std::move(arg));
    return std::make_unique<ChildProcess>(FromPath("wine"), args, mEnv);
  }

  static constexpr std::chrono::seconds kStart{20};
  std::string mDir;
  std::map<std::string, std::string> mEnv;
};

TEST_P(CodePageLaunch, ArgumentsArriveInUTF8) {
  {
    // velloran.exe beside the bundle's German texts, which it finds beside itself.
    const std::filesystem::path bundle = mDir + "/bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(FromEnv("VELLORAN_WINDOWS_BIN_DIR", "velloran.exe"), bundle / "velloran.exe");
    std::filesystem::copy_file(std::string(VELLORAN_BUNDLE_DIR) + "/de.json", bundle / "de.json");
    TestHost host;
    auto plugin = Launch((bundle / "velloran.exe").string(), host);
    ASSERT_TRUE(host.WaitForConnection(kStart)) << "velloran.exe did not connect: " << plugin->Stderr();
    const auto registration =
        host.WaitForMessage([](const json& m) { return m.value("event", "") == kRegisterPlugin; });
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->value("uuid", ""), kUUID);
    // A cycle dial's trigger description is in the language the info names.
    host.SendEvent("willAppear", kCycleAction, "dial",
                   json{{"controller", "Encoder"}, {"settings", {{"direction", "output"}}}});
    const auto triggers =
        host.WaitForMessage([](const json& m) { return m.value("event", "") == "setTriggerDescription"; });
    ASSERT_TRUE(triggers);
    EXPECT_EQ(triggers->at("payload").value("rotate", ""), "N\u00e4chstes oder voriges Ger\u00e4t");
    host.Close();
    EXPECT_EQ(plugin->WaitForExit(kStart), 0);
  }
  // The probe says which code page Wine gave it beside the greeting of the language it read.
  TestHost host;
  auto probe = Launch(FromEnv("VELLORAN_WINDOWS_FRAME_DIR", "windows_frame_probe.exe"), host);
  ASSERT_TRUE(host.WaitForConnection(kStart)) << "the probe did not connect: " << probe->Stderr();
  ASSERT_TRUE(host.WaitForMessage([](const json& m) { return m.value("event", "") == kRegisterPlugin; }));
  host.SendEvent("keyDown", kSetAction, "key", json::object());
  const auto logged = host.WaitForMessage([](const json& m) { return m.value("event", "") == "logMessage"; });
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->at("payload").value("message", ""),
            "Hallo, code page " + std::to_string(GetParam().ansi));
  host.Close();
  EXPECT_EQ(probe->WaitForExit(kStart), 0);
}

INSTANTIATE_TEST_SUITE_P(Wine, CodePageLaunch,
                         testing::Values(CodePage{"cp1252", "de_DE.UTF-8", 1252}, CodePage{"cp932", "ja_JP.UTF-8", 932}),
                         [](const testing::TestParamInfo<CodePage>& row) { return std::string(row.param.name); });

}  // namespace
