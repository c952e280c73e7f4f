// What the libpulse backend adds to the shared contract: how the server's sinks and sources become
// device records, against the private test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "CallRecorder.h"
#include "PulseDriver.h"
#include "SoundServer.h"

using namespace Halvane::Audio;

namespace {

class PulseBackend : public testing::Test {
 protected:
  void SetUp() override { driver.Reset(); }
  void TearDown() override {
    for (const auto& module : modules) UnloadModule(module);
    driver.TearDown();
  }

  std::string Load(AudioDeviceDirection direction, const std::string& name, const std::string& properties = "") {
    std::string module = LoadNullDevice(direction, name, properties);
    EXPECT_FALSE(module.empty()) << name;
    if (!module.empty()) modules.push_back(module);
    return module;
  }

  PulseDriver driver;
  std::vector<std::string> modules;
};

TEST_F(PulseBackend, TheTestServersDevicesAreListedByTheirNames) {
  struct Row {
    AudioDeviceDirection direction;
    std::string id;
    std::string displayName;
  };
  const Row rows[] = {
      {AudioDeviceDirection::Output, "output/velloran_output_1", "Velloran Output 1"},
      {AudioDeviceDirection::Output, "output/velloran_output_2", "Velloran Output 2"},
      {AudioDeviceDirection::Input, "input/velloran_input_1", "Velloran Input 1"},
      {AudioDeviceDirection::Input, "input/velloran_input_2", "Velloran Input 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const auto devices = GetAudioDeviceList(row.direction);
    const auto it = devices.find(row.id);
    ASSERT_NE(it, devices.end());
    EXPECT_EQ(it->second.displayName, row.displayName);
    // Virtual devices have no hardware to name; their sink or source name stands for it.
    EXPECT_EQ(it->second.interfaceName, "/" + row.id.substr(row.id.find('/') + 1));
    EXPECT_EQ(it->second.endpointName, "");
    EXPECT_EQ(it->second.state, AudioDeviceState::Connected);
  }
}

TEST_F(PulseBackend, MonitorsOfSinksAreNotInputs) {
  const auto inputs = GetAudioDeviceList(AudioDeviceDirection::Input);
  for (const auto& entry : inputs) EXPECT_EQ(entry.first.find(".monitor"), std::string::npos) << entry.first;
  const auto names = ServerEndpointNames(AudioDeviceDirection::Input);
  ASSERT_NE(std::find(names.begin(), names.end(), "velloran_output_1.monitor"), names.end());
}

// A sink that reappears under another name (a USB headset on another port) keeps the names that
// fuzzy matching compares; another unit of the same model does not.
TEST_F(PulseBackend, HardwareNamesOutliveTheSinkName) {
  const std::string headset =
      "device.vendor.name=\"Acme Audio\" device.product.name=\"USB Headset\" device.bus=usb device.serial=A1B2";
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  Load(AudioDeviceDirection::Output, "velloran_names_usb_port_1", headset);
  Load(AudioDeviceDirection::Output, "velloran_names_usb_port_2", headset);
  Load(AudioDeviceDirection::Output, "velloran_names_other_unit",
       "device.vendor.name=\"Acme Audio\" device.product.name=\"USB Headset\" device.bus=usb device.serial=C3D4");
  for (const char* id : {"output/velloran_names_usb_port_1", "output/velloran_names_usb_port_2",
                         "output/velloran_names_other_unit"}) {
    ASSERT_TRUE(events.WaitForCall(Added(id))) << id;
  }
  const auto devices = GetAudioDeviceList(AudioDeviceDirection::Output);
  const auto first = devices.find("output/velloran_names_usb_port_1");
  const auto second = devices.find("output/velloran_names_usb_port_2");
  const auto other = devices.find("output/velloran_names_other_unit");
  ASSERT_NE(first, devices.end());
  ASSERT_NE(second, devices.end());
  ASSERT_NE(other, devices.end());
  EXPECT_EQ(first->second.interfaceName, "Acme Audio/USB Headset/A1B2");
  EXPECT_EQ(second->second.interfaceName, first->second.interfaceName);
  EXPECT_EQ(second->second.endpointName, first->second.endpointName);
  EXPECT_NE(other->second.interfaceName, first->second.interfaceName);
}

// The server knows these names, but they are not endpoints of the layer: a monitor, and the names it
// resolves to whatever is the default.
TEST_F(PulseBackend, NamesTheServerResolvesAreNotEndpoints) {
  struct Row {
    AudioDeviceDirection direction;
    std::string id;
  };
  const Row rows[] = {
      {AudioDeviceDirection::Input, "input/velloran_output_2.monitor"},
      {AudioDeviceDirection::Output, "output/@DEFAULT_SINK@"},
      {AudioDeviceDirection::Input, "input/@DEFAULT_SOURCE@"},
      {AudioDeviceDirection::Input, "input/@DEFAULT_MONITOR@"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string before = driver.DefaultElsewhere(row.direction);
    EXPECT_EQ(GetAudioDeviceState(row.id), AudioDeviceState::DeviceNotPresent);
    EXPECT_THROW(IsAudioDeviceMuted(row.id), device_not_available_error);
    EXPECT_THROW(MuteAudioDevice(row.id), device_not_available_error);
    SetDefaultAudioDeviceID(row.direction, AudioDeviceRole::Default, row.id);
    EXPECT_EQ(driver.DefaultElsewhere(row.direction), before);
  }
}

// Loading a sink also makes its monitor source; only the sink is an endpoint to report.
TEST_F(PulseBackend, ALoadedSinkIsReportedWithoutItsMonitor) {
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  const std::string module = LoadNullDevice(AudioDeviceDirection::Output, "velloran_names_plugged");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(events.WaitForCall(Added("output/velloran_names_plugged")));
  ASSERT_TRUE(UnloadModule(module));
  ASSERT_TRUE(events.WaitForCall(Removed("output/velloran_names_plugged")));
  const std::vector<PlugEvent> expected{Added("output/velloran_names_plugged"),
                                        Removed("output/velloran_names_plugged")};
  EXPECT_EQ(events.Calls(), expected);
}

// A subscriber that throws loses nothing but its own call: it and the others hear the next changes.
TEST_F(PulseBackend, ASubscriberThatThrowsStopsNothing) {
  CallRecorder<DefaultChange> thrown;
  const auto throwing = AddDefaultAudioDeviceChangeCallback(
      [&thrown](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& id) {
        thrown.Record({direction, role, id});
        throw std::runtime_error("subscriber failure");
      });
  CallRecorder<DefaultChange> other;
  const auto recording = RecordDefaultChanges(other);
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  for (const std::string& id : {known[1], known[0]}) {
    driver.SetDefaultElsewhere(AudioDeviceDirection::Output, id);
    const DefaultChange change{AudioDeviceDirection::Output, AudioDeviceRole::Default, id};
    EXPECT_TRUE(other.WaitForCall(change)) << id;
    EXPECT_TRUE(thrown.WaitForCall(change)) << id;
  }
}

}  // namespace
