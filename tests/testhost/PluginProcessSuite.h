// One suite of the real plugin executable's behaviour under the test host, run once for each way it
// is launched: velloran-sim on the simulated service, velloran on a sound server, velloran.exe
// under Wine, velloran on a Mac. A launch's driver starts the executable and changes its machine's
// audio "elsewhere", as the system's settings would; what a launch cannot do is skipped or checked
// as that launch's limit, with its reason.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostProtocol.h"
#include "TestHost.h"

class PluginLaunchDriver {
 public:
  virtual ~PluginLaunchDriver() = default;

  // Before the launch, for keys of `direction` ("output" or "input"): the first of Devices() the
  // default. May skip (GTEST_SKIP) when the launch cannot run here, or fail.
  virtual void SetUp(const std::string& direction) = 0;
  // After the test, before the host closes.
  virtual void Restore() {}
  // Starts the executable for a host on `port`, registering as "UUID-1".
  virtual std::unique_ptr<ChildProcess> Launch(int port) = 0;
  virtual std::chrono::milliseconds StartTimeout() const { return TestHost::kWait; }

  // Two devices of the direction, as their IDs.
  virtual std::vector<std::string> Devices(const std::string& direction) = 0;
  // The name the device list gives a device.
  virtual std::string DisplayName(const std::string& id) = 0;
  // An ID of the direction that names no device.
  virtual std::string MissingDevice(const std::string& direction) { return direction + "/velloran_missing"; }

  virtual void SetDefaultElsewhere(const std::string& direction, const std::string& id) = 0;
  virtual std::string DefaultElsewhere(const std::string& direction) = 0;
  // Empty when a key press can make a default here; otherwise why it cannot.
  virtual std::string CannotSetDefault() const { return {}; }

  virtual void SetMuteElsewhere(const std::string& /*id*/, bool /*muted*/) {}
  virtual bool MuteElsewhere(const std::string& /*id*/) { return false; }
  // Empty when a device's mute can be changed and read elsewhere; otherwise why it cannot.
  virtual std::string CannotMuteElsewhere() const = 0;

  // A device's volume (0 to 1) as the system's settings set and show it; returns once it reads back.
  virtual void SetVolumeElsewhere(const std::string& /*id*/, float /*volume*/) {}
  virtual float VolumeElsewhere(const std::string& /*id*/) { return -1; }
  // Empty when a device's volume can be changed and read elsewhere; otherwise why it cannot.
  virtual std::string CannotChangeVolumeElsewhere() const { return "this launch changes no volume elsewhere"; }
  // Empty when the system carries out the plugin's volume sets; otherwise why it refuses them.
  virtual std::string RefusesVolumeSets() const { return {}; }
};

struct PluginLaunchParam {
  std::string name;  // the launch, in the test's name: "Sim", "Wine"
  std::function<std::unique_ptr<PluginLaunchDriver>()> make;
  std::string direction;  // "output" or "input"
};

inline void PrintTo(const PluginLaunchParam& param, std::ostream* os) { *os << param.name << " " << param.direction; }

// A launch's rows: one per direction.
std::vector<PluginLaunchParam> BothDirections(const std::string& name,
                                              const std::function<std::unique_ptr<PluginLaunchDriver>()>& make);
std::string PluginLaunchName(const testing::TestParamInfo<PluginLaunchParam>& info);

// A launch's file instantiates the suite:
//   INSTANTIATE_TEST_SUITE_P(Sim, PluginProcess, testing::ValuesIn(BothDirections("Sim", ...)), PluginLaunchName);
class PluginProcess : public testing::TestWithParam<PluginLaunchParam> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A key of the suite's direction and its payload as the host sends it: settings with the devices
  // saved by ID alone and, with presses, the state the host shows.
  struct Key {
    const char* action;
    std::string context;
    std::string primary;
    std::string secondary;
  };
  nlohmann::json Payload(const Key& key, int state = 0) const;
  void Show(const std::vector<Key>& keys);
  void Press(const Key& key, int state);
  // The state of the last setState for a context, -1 before any.
  int LastState(const std::string& context) const;
  void ExpectStates(const std::vector<std::pair<Key, int>>& expected) const;
  // Asked only once the keys show the change: on PipeWire 0.3.65 a client connecting (each pactl
  // does) while the default changes can leave another connection, the plugin's, with the old default
  // and no event until the next change.
  void ExpectDefault(const std::string& id) const;
  // A dial of the volume action, following the default of the suite's direction.
  HostKey VolumeDial() const;
  // The values of the dial's strip in the order it was sent them.
  std::vector<std::string> StripValues(const std::string& context) const;
  // Waits until the device's volume reads `percent` elsewhere.
  void ExpectVolume(const std::string& id, long percent) const;

  std::string mDirection;
  std::vector<std::string> mDevices;  // the driver's two
  Key mToggle, mSet;                  // toggles between the two; sets the second
  TestHost mHost;
  std::unique_ptr<PluginLaunchDriver> mDriver;
  std::unique_ptr<ChildProcess> mPlugin;
};
