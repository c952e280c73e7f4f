// The real velloran on CoreAudio under the test host, with virtual devices (two BlackHole drivers
// give two outputs and two inputs): the process suite (PluginProcessSuite.h), with this process
// changing the machine's default as the system settings would, and reading it back from CoreAudio.
// It changes the machine's defaults (and puts them back), so it runs only when
// VELLORAN_COREAUDIO_SMOKE names the devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AudioDevices.h"
#include "PluginLaunch.h"
#include "PluginProcessSuite.h"
#include "TestHost.h"

using namespace Halvane::Audio;

namespace {

AudioDeviceDirection DirectionOf(const std::string& direction) {
  return direction == "input" ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
}

// The IDs of the endpoints whose name contains `name`, ascending.
std::vector<std::string> VirtualEndpoints(AudioDeviceDirection direction, const std::string& name) {
  std::vector<std::string> ids;
  for (const auto& [id, info] : GetAudioDeviceList(direction)) {
    if (info.displayName.find(name) != std::string::npos) ids.push_back(id);
  }
  return ids;
}

class CoreAudioLaunch : public PluginLaunchDriver {
 public:
  void SetUp(const std::string& direction) override {
    const char* name = std::getenv("VELLORAN_COREAUDIO_SMOKE");
    if (name == nullptr || *name == '\0') {
      GTEST_SKIP() << "changes the machine's default devices: set VELLORAN_COREAUDIO_SMOKE to the name the "
                      "virtual devices share (e.g. BlackHole) to run it";
    }
    mDirection = DirectionOf(direction);
    mEndpoints = VirtualEndpoints(mDirection, name);
    ASSERT_GE(mEndpoints.size(), 2u) << "two virtual endpoints named \"" << name << "\" are needed";
    mEndpoints.resize(2);
    mOriginal = GetDefaultAudioDeviceID(mDirection, AudioDeviceRole::Default);
    SetDefaultElsewhere(direction, mEndpoints[0]);
  }
  void Restore() override {
    if (!mOriginal.empty()) SetDefaultAudioDeviceID(mDirection, AudioDeviceRole::Default, mOriginal);
  }

  std::unique_ptr<ChildProcess> Launch(int port) override {
    return LaunchPlugin({BuiltExecutable("velloran")}, port, "UUID-1");
  }

  std::vector<std::string> Devices(const std::string& direction) override {
    return DirectionOf(direction) == mDirection ? mEndpoints : std::vector<std::string>();
  }
  std::string DisplayName(const std::string& id) override {
    const auto devices = GetAudioDeviceList(DirectionOf(id.rfind("input/", 0) == 0 ? "input" : "output"));
    const auto device = devices.find(id);
    return device != devices.end() ? device->second.displayName : std::string();
  }

  // From this process, as the system settings would.
  void SetDefaultElsewhere(const std::string& direction, const std::string& id) override {
    SetDefaultAudioDeviceID(DirectionOf(direction), AudioDeviceRole::Default, id);
    ASSERT_TRUE(Eventually([&] { return DefaultElsewhere(direction) == id; })) << "the default stays "
                                                                                << DefaultElsewhere(direction);
  }
  std::string DefaultElsewhere(const std::string& direction) override {
    return GetDefaultAudioDeviceID(DirectionOf(direction), AudioDeviceRole::Default);
  }
  std::string CannotMuteElsewhere() const override { return "the smoke run changes defaults only"; }

 private:
  AudioDeviceDirection mDirection = AudioDeviceDirection::Output;
  std::vector<std::string> mEndpoints;
  std::string mOriginal;
};

INSTANTIATE_TEST_SUITE_P(CoreAudio, PluginProcess,
                         testing::ValuesIn(BothDirections("CoreAudio", [] { return std::make_unique<CoreAudioLaunch>(); })),
                         PluginLaunchName);

}  // namespace
