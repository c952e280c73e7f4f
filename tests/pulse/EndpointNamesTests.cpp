// The record a sink or source becomes, for the kinds of hardware the test server cannot imitate:
// ports that report a pulled plug, Bluetooth headsets, USB devices moved between ports.
#include <gtest/gtest.h>

#include "EndpointNames.h"

using namespace Halvane::Audio;
using Halvane::Audio::Pulse::DescribeEndpoint;
using Halvane::Audio::Pulse::EndpointFacts;

namespace {

EndpointFacts Facts(std::string name, std::string description, std::map<std::string, std::string> properties,
                    const char* port = nullptr, bool unplugged = false) {
  EndpointFacts facts;
  facts.name = std::move(name);
  facts.description = std::move(description);
  facts.properties = std::move(properties);
  facts.hasActivePort = port != nullptr;
  facts.activePortDescription = port ? port : "";
  facts.activePortUnplugged = unplugged;
  return facts;
}

const std::map<std::string, std::string> kUsbHeadset = {{"device.vendor.name", "Logitech"},
                                                        {"device.product.name", "H390 headset"},
                                                        {"device.bus", "usb"},
                                                        {"device.serial", "Logitech_H390_0001"}};

struct Row {
  const char* name;
  EndpointFacts facts;
  std::string interfaceName;
  std::string endpointName;
  std::string displayName;
  AudioDeviceState state;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class DescribeEndpointRows : public testing::TestWithParam<Row> {};

TEST_P(DescribeEndpointRows, NamesAndState) {
  const Row& row = GetParam();
  const AudioDeviceInfo info = DescribeEndpoint(AudioDeviceDirection::Output, row.facts);
  EXPECT_EQ(info.id, "output/" + row.facts.name);
  EXPECT_EQ(info.interfaceName, row.interfaceName);
  EXPECT_EQ(info.endpointName, row.endpointName);
  EXPECT_EQ(info.displayName, row.displayName);
  EXPECT_EQ(info.direction, AudioDeviceDirection::Output);
  EXPECT_EQ(info.state, row.state);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, DescribeEndpointRows,
    testing::Values(
        Row{"UsbHeadset",
            Facts("alsa_output.usb-Logitech_H390-00.analog-stereo", "H390 headset Analog Stereo", kUsbHeadset,
                  "Analog Output"),
            "Logitech/H390 headset/Logitech_H390_0001", "Analog Output", "H390 headset Analog Stereo",
            AudioDeviceState::Connected},
        Row{"HeadphonesPulledOut",
            Facts("alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo",
                  {{"device.vendor.name", "Intel Corporation"}, {"device.product.name", "Cannon Lake PCH cAVS"}},
                  "Headphones", true),
            "Intel Corporation/Cannon Lake PCH cAVS", "Headphones", "Built-in Audio Analog Stereo",
            AudioDeviceState::DevicePresentNoConnection},
        Row{"PortAvailabilityUnknown", Facts("hdmi", "HDMI", {{"alsa.card_name", "HDA NVidia"}}, "HDMI / DisplayPort"),
            "/HDA NVidia", "HDMI / DisplayPort", "HDMI", AudioDeviceState::Connected},
        Row{"IdsWithoutNames", Facts("usb", "USB Audio", {{"device.vendor.id", "0d8c"}, {"device.product.id", "0014"}}),
            "0d8c/0014", "", "USB Audio", AudioDeviceState::Connected},
        Row{"PulseAudioBluetooth",
            Facts("bluez_sink.00_1B_66_AA_BB_CC.a2dp_sink", "WH-1000XM4",
                  {{"device.api", "bluez"}, {"device.string", "00:1B:66:AA:BB:CC"}}, "Headset"),
            "//00:1B:66:AA:BB:CC", "Headset", "WH-1000XM4", AudioDeviceState::Connected},
        Row{"NotBluetoothDeviceString", Facts("pipe", "Pipe", {{"device.string", "/tmp/music.output"}}), "/pipe", "",
            "Pipe", AudioDeviceState::Connected},
        Row{"VirtualSinkWithoutDescription", Facts("null", "", {}), "/null", "", "null", AudioDeviceState::Connected}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// One physical device under two sink names gives the same names to match on.
TEST(DescribeEndpoint, TheSameDeviceUnderAnotherSinkNameMatches) {
  struct Pair {
    const char* what;
    EndpointFacts before;
    EndpointFacts after;
  };
  const Pair pairs[] = {
      {"USB headset on another port",
       Facts("alsa_output.usb-Logitech_H390-00.analog-stereo", "H390 headset Analog Stereo", kUsbHeadset, "Analog Output"),
       Facts("alsa_output.usb-Logitech_H390-01.analog-stereo", "H390 headset Analog Stereo", kUsbHeadset,
             "Analog Output")},
      {"PulseAudio Bluetooth profile switch",
       Facts("bluez_sink.00_1B_66_AA_BB_CC.a2dp_sink", "WH-1000XM4",
             {{"device.api", "bluez"}, {"device.string", "00:1B:66:AA:BB:CC"}}, "Headset"),
       Facts("bluez_sink.00_1B_66_AA_BB_CC.handsfree_head_unit", "WH-1000XM4",
             {{"device.api", "bluez"}, {"device.string", "00:1B:66:AA:BB:CC"}}, "Headset")},
      {"PipeWire Bluetooth profile switch",
       Facts("bluez_output.00_1B_66_AA_BB_CC.1", "WH-1000XM4",
             {{"device.api", "bluez5"}, {"api.bluez5.address", "00:1B:66:AA:BB:CC"}}, "Headset"),
       Facts("bluez_output.00_1B_66_AA_BB_CC.headset-head-unit", "WH-1000XM4",
             {{"device.api", "bluez5"}, {"api.bluez5.address", "00:1B:66:AA:BB:CC"}}, "Headset")},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const AudioDeviceInfo before = DescribeEndpoint(AudioDeviceDirection::Output, pair.before);
    const AudioDeviceInfo after = DescribeEndpoint(AudioDeviceDirection::Output, pair.after);
    EXPECT_NE(before.id, after.id);
    EXPECT_EQ(before.interfaceName, after.interfaceName);
    EXPECT_EQ(before.endpointName, after.endpointName);
  }
  // Two headsets of one model are two devices.
  auto otherUnit = kUsbHeadset;
  otherUnit["device.serial"] = "Logitech_H390_0002";
  EXPECT_NE(DescribeEndpoint(AudioDeviceDirection::Output, Facts("a", "", kUsbHeadset)).interfaceName,
            DescribeEndpoint(AudioDeviceDirection::Output, Facts("b", "", otherUnit)).interfaceName);
}

// PipeWire reports a placeholder as the default until its session manager has chosen one.
TEST(DeviceID, APlaceholderDefaultIsNoDefault) {
  using Halvane::Audio::Pulse::DefaultEndpointName;
  EXPECT_EQ(DefaultEndpointName(nullptr), "");
  EXPECT_EQ(DefaultEndpointName("@DEFAULT_SINK@"), "");
  EXPECT_EQ(DefaultEndpointName("@DEFAULT_SOURCE@"), "");
  EXPECT_EQ(DefaultEndpointName("alsa_output.pci-0000_00_1f.3.analog-stereo"),
            "alsa_output.pci-0000_00_1f.3.analog-stereo");
}

}  // namespace
