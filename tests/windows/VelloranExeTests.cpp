// The real velloran.exe under Wine, against the test host on this side and the test server: the
// process suite (PluginProcessSuite.h) with Wine's registry value for the default as the change
// made elsewhere (written by another process). Wine has no policy-configuration class, and the
// product carries no stand-in: a press cannot make a default, and the suite checks that the plugin
// survives it. Built for Linux; the Windows stage of the test command runs it with
// VELLORAN_WINDOWS_BIN_DIR naming the cross build's executables, and Wine's prefix and PULSE_SERVER
// in the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PluginLaunch.h"
#include "PluginProcessSuite.h"
#include "SoundServer.h"
#include "TestHost.h"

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

class WineLaunch : public PluginLaunchDriver {
 public:
  void SetUp(const std::string& direction) override {
    if (WindowsBinary("velloran.exe").empty()) GTEST_SKIP() << "VELLORAN_WINDOWS_BIN_DIR names no Windows build";
    if (direction != "output") GTEST_SKIP() << "the test server's endpoints are read here for outputs only";
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "PULSE_SERVER names no test server";
    const auto outputs = OutputsByName();
    for (const char* name : {"Velloran Output 1", "Velloran Output 2"}) {
      ASSERT_EQ(outputs.count(name), 1u) << "Wine lists no test server's sinks";
      mOutputs.push_back(outputs.at(name));
      mNames[outputs.at(name)] = name;
    }
    SetDefaultElsewhere(direction, mOutputs[0]);
  }

  std::unique_ptr<ChildProcess> Launch(int port) override {
    return LaunchPlugin({Wine(), WindowsBinary("velloran.exe")}, port, "UUID-1");
  }
  // Wine starts a process in a few seconds when its server is not kept running.
  std::chrono::milliseconds StartTimeout() const override { return std::chrono::seconds(20); }

  std::vector<std::string> Devices(const std::string& direction) override {
    return direction == "output" ? mOutputs : std::vector<std::string>();
  }
  std::string DisplayName(const std::string& id) override { return mNames[id]; }

  // Wine's PulseAudio driver reads the default from this registry value.
  void SetDefaultElsewhere(const std::string&, const std::string& id) override {
    const std::string endpoint = id.substr(id.find('/') + 1);
    ASSERT_EQ(RunCommand({"wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers\\winepulse.drv", "/v", "DefaultOutput",
                          "/t", "REG_SZ", "/d", endpoint, "/f"})
                  .status,
              0);
  }
  std::string DefaultElsewhere(const std::string&) override { return OutputsByName()[""]; }
  std::string CannotSetDefault() const override {
    return "Wine has no policy-configuration class, and the product carries no stand-in";
  }
  std::string CannotMuteElsewhere() const override { return "no mute is driven from outside Wine here"; }
  std::string RefusesVolumeSets() const override {
    return "Wine sets no endpoint's volume: SetMasterVolumeLevelScalar answers E_NOTIMPL";
  }

 private:
  std::vector<std::string> mOutputs;
  std::map<std::string, std::string> mNames;
};

INSTANTIATE_TEST_SUITE_P(Wine, PluginProcess,
                         testing::ValuesIn(BothDirections("Wine", [] { return std::make_unique<WineLaunch>(); })),
                         PluginLaunchName);

}  // namespace
