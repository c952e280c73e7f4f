// The real velloran-sim executable under the test host, on the standard machine read from a device
// file: the process suite (PluginProcessSuite.h), and what only this launch has: launch arguments
// refused, and a device unplugged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PluginLaunch.h"
#include "PluginProcessSuite.h"
#include "StandardMachine.h"
#include "TestHost.h"

using nlohmann::json;
namespace Machine = StandardMachine;

namespace {

std::atomic<int> sRuns{0};

// velloran-sim with a device file and a state file of its own. "Elsewhere" is the device file: the
// machine as the service has it now (its state file) with the change, read again on SIGHUP.
class SimLaunch : public PluginLaunchDriver {
 public:
  SimLaunch()
      : mDir(testing::TempDir() + "velloran-sim-" + std::to_string(getpid()) + "-" + std::to_string(sRuns++)) {
    std::filesystem::create_directories(mDir);
  }
  ~SimLaunch() override { std::filesystem::remove_all(mDir); }

  void SetUp(const std::string&) override { Prepare(Machine::Machine()); }
  // The machine the service starts from.
  void Prepare(const json& machine) { Machine::Write(DeviceFile(), machine); }

  std::unique_ptr<ChildProcess> Launch(int port) override {
    auto process = LaunchPlugin({BuiltExecutable("velloran-sim")}, port, "UUID-1", HostInfo(), Environment());
    mProcess = process.get();
    return process;
  }
  // Launched with these arguments instead of the host's.
  std::unique_ptr<ChildProcess> LaunchWith(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(BuiltExecutable("velloran-sim"), args, Environment());
  }

  std::vector<std::string> Devices(const std::string& direction) override {
    if (direction == "input") return {Machine::kMicrophone, Machine::kUSBMic};
    return {Machine::kSpeakers, Machine::kHeadphones};
  }
  std::string DisplayName(const std::string& id) override {
    json machine = Machine::Machine();
    const json* device = Machine::Find(machine, id);
    return device != nullptr ? device->value("name", "") : "";
  }

  void SetDefaultElsewhere(const std::string& direction, const std::string& id) override {
    if (DefaultElsewhere(direction) == id) return;
    Change([&](json& machine) { ASSERT_TRUE(Machine::SetDefault(machine, id)) << id; });
  }
  std::string DefaultElsewhere(const std::string& direction) override {
    return Machine::Default(Current(), direction);
  }
  void SetMuteElsewhere(const std::string& id, bool muted) override {
    if (MuteElsewhere(id) == muted) return;
    Change([&](json& machine) {
      json* device = Machine::Find(machine, id);
      ASSERT_NE(device, nullptr) << id;
      (*device)[id.rfind("input/", 0) == 0 ? "input" : "output"]["mute"] = muted;
    });
  }
  bool MuteElsewhere(const std::string& id) override {
    json machine = Current();
    const json* device = Machine::Find(machine, id);
    const json scope = device != nullptr ? device->value(id.rfind("input/", 0) == 0 ? "input" : "output", json())
                                         : json();
    const json mute = scope.is_object() ? scope.value("mute", json()) : json();
    return mute == true || mute == 1;
  }
  std::string CannotMuteElsewhere() const override { return {}; }

  // Takes the device out of the machine, as when it is unplugged.
  void Unplug(const std::string& id) {
    Change([&](json& machine) {
      json* device = Machine::Find(machine, id);
      ASSERT_NE(device, nullptr) << id;
      (*device)["present"] = false;
    });
  }

 private:
  std::string mDir;
  ChildProcess* mProcess = nullptr;

  std::string DeviceFile() const { return mDir + "/devices.json"; }
  std::string StateFile() const { return mDir + "/machine.json"; }
  std::map<std::string, std::string> Environment() const {
    return {{"VELLORAN_SIM_AUDIO", DeviceFile()}, {"VELLORAN_SIM_STATE", StateFile()}};
  }
  // The machine as the service wrote it last; before its first change, the device file.
  json Current() const {
    if (auto machine = Machine::Read(StateFile())) return *machine;
    return Machine::Read(DeviceFile()).value_or(json());
  }
  std::string StateText() const {
    std::ifstream in(StateFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A change that changes something: it is done once the service has written its machine again, so
  // the next change starts from it.
  template <typename Edit>
  void Change(Edit edit) {
    json machine = Current();
    edit(machine);
    const std::string before = StateText();
    Prepare(machine);
    ASSERT_NE(mProcess, nullptr);
    mProcess->Signal(SIGHUP);
    EXPECT_TRUE(Eventually([&] { return StateText() != before; })) << "the service did not take the change";
  }
};

INSTANTIATE_TEST_SUITE_P(Sim, PluginProcess,
                         testing::ValuesIn(BothDirections("Sim", [] { return std::make_unique<SimLaunch>(); })),
                         PluginLaunchName);

class SimProcess : public testing::Test {
 protected:
  void SetUp() override { mLaunch.SetUp("output"); }
  TestHost mHost;
  SimLaunch mLaunch;
};

TEST_F(SimProcess, AnUnpluggedDeviceHandsTheDefaultOnAndItsKeyAlerts) {
  json machine = Machine::Machine();
  Machine::SetDefault(machine, Machine::kHeadphones);
  mLaunch.Prepare(machine);
  auto plugin = mLaunch.Launch(mHost.Port());
  ASSERT_TRUE(mHost.WaitForRegistration());
  const json payload = {{"settings", {{"direction", "output"}, {"primary", Machine::kHeadphones}}}, {"state", 0}};
  mHost.SendEvent("willAppear", kSetAction, "set", payload);
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) {
    return m.value("event", "") == "setState" && m.value("context", "") == "set" && m["payload"]["state"] == 0;
  }));

  // The default falls back to the speakers, and the set key's device is gone.
  mHost.ClearFrames();
  mLaunch.Unplug(Machine::kHeadphones);
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) {
    return m.value("event", "") == "setState" && m.value("context", "") == "set" && m["payload"]["state"] == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return mLaunch.DefaultElsewhere("output") == Machine::kSpeakers; }));
  mHost.SendEvent("keyUp", kSetAction, "set", payload);
  EXPECT_TRUE(mHost.WaitForMessage(
      [](const json& m) { return m.value("event", "") == "showAlert" && m.value("context", "") == "set"; }));
  mHost.Close();
  EXPECT_EQ(plugin->WaitForExit(TestHost::kWait), 0);
}

TEST_F(SimProcess, RejectsBadLaunchArguments) {
  const std::string port = std::to_string(mHost.Port());
  const std::vector<std::vector<std::string>> rejected = {
      {},
      {"-port", port, "-pluginUUID", "U", "-registerEvent", "registerPlugin"},
      {"-port", "abc", "-pluginUUID", "U", "-registerEvent", "registerPlugin", "-info", "{}"},
      {"-port", port, "-pluginUUID", "", "-registerEvent", "registerPlugin", "-info", "{}"},
      {"-PORT", port, "-pluginUUID", "U", "-registerEvent", "registerPlugin", "-info", "{}"},
  };
  for (const auto& args : rejected) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(mLaunch.LaunchWith(args)->WaitForExit(TestHost::kWait), 1);
  }
  EXPECT_FALSE(mHost.Connected());
}

}  // namespace
