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

#include "HostProtocol.h"
#include "PluginLaunch.h"
#include "PluginProcessSuite.h"
#include "StandardMachine.h"
#include "TestHost.h"

using nlohmann::json;
namespace Machine = StandardMachine;

namespace {

std::atomic<int> sRuns{0};

bool IsCommand(const json& message, const char* event, const std::string& context) {
  return message.value("event", "") == event && message.value("context", "") == context;
}

// velloran-sim with a device file and a state file of its own. "Elsewhere" is the device file: the
// machine as the service has it now (its state file) with the change, read again on SIGHUP.
class SimLaunch : public PluginLaunchDriver {
 public:
  SimLaunch()
      : mDir(testing::TempDir() + "velloran-sim-" + std::to_string(getpid()) + "-" + std::to_string(sRuns++)) {
    std::filesystem::create_directories(mDir);
  }
  ~SimLaunch() override { std::filesystem::remove_all(mDir); }

  // The standard machine, its devices with a main-element volume at full, as most are.
  void SetUp(const std::string&) override {
    json machine = Machine::Machine();
    for (json& device : machine["devices"]) {
      for (const char* scope : {"output", "input"}) {
        if (device.contains(scope)) device[scope]["volume"] = 1.0;
      }
    }
    Prepare(machine);
  }
  // The machine the service starts from.
  void Prepare(const json& machine) { Machine::Write(DeviceFile(), machine); }

  std::unique_ptr<ChildProcess> Launch(int port) override { return LaunchFrom(BuiltExecutable("velloran-sim"), port); }
  // The executable at `path`, for a host of `language`.
  std::unique_ptr<ChildProcess> LaunchFrom(const std::string& path, int port, const std::string& language = "en") {
    HostInfoOptions host;
    host.language = language;
    auto process = LaunchPlugin({path}, port, "UUID-1", HostInfo(host), Environment());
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
  void SetVolumeElsewhere(const std::string& id, float volume) override {
    if (VolumeElsewhere(id) == volume) return;
    Change([&](json& machine) {
      json* device = Machine::Find(machine, id);
      ASSERT_NE(device, nullptr) << id;
      (*device)[ScopeOf(id)]["volume"] = volume;
    });
  }
  float VolumeElsewhere(const std::string& id) override {
    json machine = Current();
    const json* device = Machine::Find(machine, id);
    const json scope = device != nullptr ? device->value(ScopeOf(id), json()) : json();
    const json volume = scope.is_object() ? scope.value("volume", json()) : json();
    return volume.is_number() ? volume.get<float>() : -1;
  }
  std::string CannotChangeVolumeElsewhere() const override { return {}; }

  // Puts `device` (in the file's form) into the machine, or takes it out, as when it is plugged in or
  // unplugged; returns once the service has it so. Presses may change the machine meanwhile.
  void Plug(const std::string& id, const json& device, bool present) {
    json machine = Current();
    json& devices = machine["devices"];
    for (auto it = devices.begin(); it != devices.end();) {
      it = it->value("uid", "") == device.value("uid", "") ? devices.erase(it) : it + 1;
    }
    json entry = device;
    entry["present"] = present;
    devices.push_back(entry);
    Prepare(machine);
    ASSERT_NE(mProcess, nullptr);
    mProcess->Signal(SIGHUP);
    EXPECT_TRUE(Eventually([&] {
      json now = Current();
      return (Machine::Find(now, id) != nullptr) == present;
    })) << "the service did not take the change";
  }
  // The machine as the service has it now.
  json Now() const { return Current(); }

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

  static const char* ScopeOf(const std::string& id) { return id.rfind("input/", 0) == 0 ? "input" : "output"; }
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

// Presses of a mute key while its device is unplugged and plugged back in with one mute or the
// other, over and over, through the device file: once all is done, the key shows the device's mute.
TEST_F(SimProcess, AMuteKeyEndsShowingItsDeviceAfterPressesAndReplugs) {
  constexpr int kReloads = 600;
  constexpr int kPresses = 10000;
  auto plugin = mLaunch.Launch(mHost.Port());
  ASSERT_TRUE(mHost.WaitForRegistration());
  json machine = mLaunch.Now();
  const json headphones = *Machine::Find(machine, Machine::kHeadphones);
  const json payload = {{"settings", {{"direction", "output"}, {"primary", Machine::kHeadphones}}}, {"state", 0}};
  mHost.SendEvent("willAppear", kMuteAction, "mute", payload);
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return IsCommand(m, "setState", "mute"); }));

  for (int reload = 0; reload < kReloads; ++reload) {
    for (int press = reload * kPresses / kReloads; press < (reload + 1) * kPresses / kReloads; ++press) {
      mHost.SendEvent("keyUp", kMuteAction, "mute", payload);
    }
    // Away on even reloads; back on odd ones under a new number, muted every other time, the last
    // time unmuted.
    json device = headphones;
    device["number"] = 100 + reload;
    device["output"]["mute"] = reload % 4 == 1;
    mLaunch.Plug(Machine::kHeadphones, device, reload % 2 == 1);
    if (HasFailure()) break;
  }
  // Every press has been handled once the key after them is answered.
  mHost.SendEvent("willAppear", kSetAction, "after", payload);
  ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return IsCommand(m, "setState", "after"); },
                                   std::chrono::minutes(2)));
  const auto muted = [&] {
    json now = mLaunch.Now();
    const json* device = Machine::Find(now, Machine::kHeadphones);
    return device != nullptr && device->at("output").value("mute", json(false)) == true ? 1 : 0;
  };
  const auto shown = [&] {
    const auto messages = mHost.Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (IsCommand(*it, "setState", "mute")) return it->at("payload").value("state", -1);
    }
    return -1;
  };
  EXPECT_TRUE(Eventually([&] { return shown() == muted(); })) << "the key shows " << shown() << ", the device is "
                                                              << (muted() ? "muted" : "not muted");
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

// A dial's texts come in the host's language, from the localization file beside the executable, as
// in the bundle.
TEST_F(SimProcess, ADialSpeaksTheHostsLanguage) {
  const std::filesystem::path dir = testing::TempDir() + "velloran-de-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::filesystem::path executable = dir / "velloran-sim";
  std::filesystem::copy_file(BuiltExecutable("velloran-sim"), executable,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(std::string(VELLORAN_BUNDLE_DIR) + "/de.json", dir / "de.json",
                             std::filesystem::copy_options::overwrite_existing);
  auto plugin = mLaunch.LaunchFrom(executable.string(), mHost.Port(), "de");
  ASSERT_TRUE(mHost.WaitForRegistration());
  mLaunch.SetMuteElsewhere(Machine::kSpeakers, true);

  HostKey dial{kVolumeAction, "dial", {{"direction", "output"}}};
  dial.controller = "Encoder";
  mHost.Send(KeyEvent("willAppear", dial, "DEVICE"));
  const auto triggers = mHost.WaitForMessage([](const json& m) { return m.value("event", "") == "setTriggerDescription"; });
  ASSERT_TRUE(triggers);
  EXPECT_EQ(triggers->at("payload"), (json{{"rotate", "Lautstärke"}, {"push", "Stumm an oder aus"},
                                          {"touch", "Stumm an oder aus"}, {"longTouch", "Stumm an oder aus"}}));
  EXPECT_TRUE(mHost.WaitForMessage([](const json& m) { return IsFeedback(m, "dial", {{"value", "Stumm"}}); }));
  mHost.Close();
  EXPECT_EQ(plugin->WaitForExit(TestHost::kWait), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
