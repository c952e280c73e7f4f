// The real velloran.exe under Wine, against the test host on this side and the test server: it
// registers, follows a default changed elsewhere (Wine's registry value, written by another process),
// survives a set press that Wine cannot carry out (it has no policy-configuration class, and the
// product carries no stand-in), and ends with status 0 when the host closes. Built for Linux; the
// Windows stage of the test command runs it with VELLORAN_WINDOWS_BIN_DIR naming the cross build's
// executables, and Wine's prefix and PULSE_SERVER in the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "SoundServer.h"
#include "TestHost.h"

using nlohmann::json;

namespace {

std::string WindowsBinary(const std::string& name) {
  const char* dir = std::getenv("VELLORAN_WINDOWS_BIN_DIR");
  return dir != nullptr ? std::string(dir) + "/" + name : std::string();
}

// wine's full path, from PATH: a child process is started by path.
std::string Wine() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/wine";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "wine";
}

// The output endpoints Wine lists, by display name, as the layer names them; "" names the default.
std::map<std::string, std::string> OutputsByName() {
  std::map<std::string, std::string> byName;
  bool output = true;
  const CommandResult listed = RunCommand({"wine", WindowsBinary("list_endpoints.exe")});
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    if (fields.size() >= 4 && fields[0] == "output") byName[fields[3]] = fields[1];
    if (fields.size() == 2 && fields[0] == "default" && output) {
      byName[""] = fields[1];
      output = false;
    }
  }
  return byName;
}

// Makes the endpoint Wine's default output from another process, as a change made elsewhere.
bool SetDefaultOutputElsewhere(const std::string& id) {
  const std::string endpoint = id.substr(id.find('/') + 1);
  return RunCommand({"wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers\\winepulse.drv", "/v", "DefaultOutput", "/t",
                     "REG_SZ", "/d", endpoint, "/f"})
             .status == 0;
}

json KeyPayload(const std::string& primary, const std::string& secondary, int state = 0) {
  return {{"settings",
           {{"direction", "output"}, {"role", "default"}, {"primary", primary}, {"secondary", secondary},
            {"matchStrategy", "ID"}}},
          {"state", state}};
}

bool IsCommand(const json& message, const char* event, const std::string& context) {
  return message.value("event", "") == event && message.value("context", "") == context;
}

class VelloranExe : public testing::Test {
 protected:
  void SetUp() override {
    if (WindowsBinary("velloran.exe").empty()) GTEST_SKIP() << "VELLORAN_WINDOWS_BIN_DIR names no Windows build";
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_NE(server, nullptr) << "PULSE_SERVER names no test server";
    const auto outputs = OutputsByName();
    ASSERT_EQ(outputs.count("Velloran Output 1"), 1u) << "Wine lists no test server's sinks";
    ASSERT_EQ(outputs.count("Velloran Output 2"), 1u);
    mFirst = outputs.at("Velloran Output 1");
    mSecond = outputs.at("Velloran Output 2");
    ASSERT_TRUE(SetDefaultOutputElsewhere(mFirst));

    mPlugin = std::make_unique<ChildProcess>(
        Wine(),
        [&] {
          std::vector<std::string> args{WindowsBinary("velloran.exe")};
          for (std::string& arg : PluginLaunchArguments(mHost.Port(), "UUID-1", R"({"application":{"language":"en"}})")) {
            args.push_back(std::move(arg));
          }
          return args;
        }());
    ASSERT_TRUE(mHost.WaitForConnection(kStart));
    ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return m.value("event", "") == "registerPlugin"; }));
  }

  void TearDown() override {
    if (!mPlugin) return;
    EXPECT_TRUE(mPlugin->Running()) << "velloran.exe ended during the test";
    mHost.Close();
    EXPECT_EQ(mPlugin->WaitForExit(kStart), 0);
    if (HasFailure()) std::cerr << "velloran.exe's stderr:\n" << mPlugin->Stderr();
  }

  int LastState(const std::string& context) const {
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (IsCommand(*it, "setState", context)) return it->at("payload").value("state", -1);
    }
    return -1;
  }
  bool StatesBecome(int toggle, int set) const {
    return WaitUntil([&] { return LastState("toggle") == toggle && LastState("set") == set; }, TestHost::kWait);
  }

  // Wine starts a process in a few seconds when its server is not kept running.
  static constexpr std::chrono::seconds kStart{20};
  TestHost mHost;
  std::unique_ptr<ChildProcess> mPlugin;
  std::string mFirst;
  std::string mSecond;
};

TEST_F(VelloranExe, FollowsADefaultChangedElsewhereAndOutlivesASetItCannotMake) {
  mHost.SendEvent("willAppear", kToggleAction, "toggle", KeyPayload(mFirst, mSecond));
  mHost.SendEvent("willAppear", kSetAction, "set", KeyPayload(mSecond, ""));
  ASSERT_TRUE(StatesBecome(0, 1)) << "toggle " << LastState("toggle") << ", set " << LastState("set");
  // The set key's device, saved by ID alone, is completed from Wine's endpoint list.
  const auto completed = mHost.WaitForMessage([](const json& m) { return IsCommand(m, "setSettings", "set"); });
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->at("payload").at("primary").value("displayName", ""), "Velloran Output 2");

  ASSERT_TRUE(SetDefaultOutputElsewhere(mSecond));
  ASSERT_TRUE(StatesBecome(1, 0)) << "toggle " << LastState("toggle") << ", set " << LastState("set");

  // Wine has no policy-configuration class: the press changes nothing, and the plugin runs on.
  ASSERT_TRUE(SetDefaultOutputElsewhere(mFirst));
  ASSERT_TRUE(StatesBecome(0, 1));
  mHost.SendEvent("keyDown", kSetAction, "set", KeyPayload(mSecond, "", 1));
  mHost.SendEvent("keyUp", kSetAction, "set", KeyPayload(mSecond, "", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(OutputsByName()[""], mFirst);
  EXPECT_EQ(LastState("set"), 1);
  // A change elsewhere still reaches the keys.
  ASSERT_TRUE(SetDefaultOutputElsewhere(mSecond));
  ASSERT_TRUE(StatesBecome(1, 0));
  EXPECT_TRUE(mPlugin->Running());
}

}  // namespace
