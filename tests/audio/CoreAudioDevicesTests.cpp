// The CoreAudio layer's reads and writes on the simulated service: device IDs, enumeration, state,
// default device and mute, including the service's failure statuses.
#include <gtest/gtest.h>

#include <string>

#include "AudioDevices.h"
#include "SimMachine.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using SimDevices::Device;

namespace {

class CoreAudioDevices : public testing::Test {
 protected:
  void SetUp() override { CoreAudioSim::Reset(); }
  void TearDown() override {
    EXPECT_EQ(CoreAudioSim::LiveStringCount(), 0u) << "strings from the service were not released";
  }
};

const AudioDeviceDirection kDirections[] = {AudioDeviceDirection::Output, AudioDeviceDirection::Input};

Direction ToSim(AudioDeviceDirection direction) {
  return direction == AudioDeviceDirection::Input ? Direction::Input : Direction::Output;
}

}  // namespace

// Which device and direction an ID names shows in where SetDefaultAudioDeviceID puts the default.
TEST_F(CoreAudioDevices, ParsesIDsByTheFirstSlashAndAnExactInputPrefix) {
  CoreAudioSim::AddDevice(Device(10, "input", 1, 1));
  CoreAudioSim::AddDevice(Device(11, "", 1, 1));
  CoreAudioSim::AddDevice(Device(12, "X", 1, 1));
  CoreAudioSim::AddDevice(Device(13, "a/b", 1, 1));
  CoreAudioSim::AddDevice(Device(14, "Lautsprecher \xC3\xBC", 1, 1));
  CoreAudioSim::AddDevice(Device(20, "sentinel", 1, 1));
  struct Row {
    std::string id;
    AudioDeviceDirection direction;
    AudioObjectID device;
  };
  const Row rows[] = {
      {"", AudioDeviceDirection::Output, 11},
      {"output/", AudioDeviceDirection::Output, 11},
      {"input/", AudioDeviceDirection::Input, 11},
      {"input", AudioDeviceDirection::Input, 10},
      {"X", AudioDeviceDirection::Output, 12},
      {"output/X", AudioDeviceDirection::Output, 12},
      {"input/X", AudioDeviceDirection::Input, 12},
      {"Input/X", AudioDeviceDirection::Output, 12},
      {"INPUT/X", AudioDeviceDirection::Output, 12},
      {"speakers/X", AudioDeviceDirection::Output, 12},
      {"/X", AudioDeviceDirection::Output, 12},
      {"input/a/b", AudioDeviceDirection::Input, 13},
      {"output/Lautsprecher \xC3\xBC", AudioDeviceDirection::Output, 14},
      {"output/none", AudioDeviceDirection::Output, 0},
      {"input/x", AudioDeviceDirection::Input, 0},
      {"output/\xFF", AudioDeviceDirection::Output, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("ID \"" + row.id + "\"");
    for (const AudioDeviceDirection direction : kDirections) {
      CoreAudioSim::SetDefaultDevice(ToSim(direction), 20);
      SetDefaultAudioDeviceID(direction, AudioDeviceRole::Default, row.id);
      const bool applies = direction == row.direction && row.device != 0;
      EXPECT_EQ(CoreAudioSim::DefaultDevice(ToSim(direction)), applies ? row.device : 20u);
    }
    EXPECT_EQ(GetAudioDeviceState(row.id) == AudioDeviceState::DeviceNotPresent, row.device == 0);
  }
}

// Both ways of reading a UID, and the 1023-byte limit of an ID.
TEST_F(CoreAudioDevices, MakesIDsFromTheUIDOnBothStringPaths) {
  struct Row {
    const char* name;
    std::optional<std::string> uid;
    bool directPointer;
    std::string expectedUID;
  };
  const std::string longest(1023, 'u');  // fits the 1024-byte buffer
  const std::string tooLong(1024, 'u');
  const Row rows[] = {
      {"plain", "Speakers", true, "Speakers"},
      {"plain, converted", "Speakers", false, "Speakers"},
      {"no UID", std::nullopt, true, ""},
      {"longest convertible", longest, false, longest},
      {"too long to convert", tooLong, false, ""},
      {"too long, direct", tooLong, true, tooLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreAudioSim::Reset();
    CoreAudioSim::SetDirectStringPointersAvailable(row.directPointer);
    auto device = Device(30, "", 1, 1);
    device.uid = row.uid;
    CoreAudioSim::AddDevice(device);
    for (const AudioDeviceDirection direction : kDirections) {
      CoreAudioSim::SetDefaultDevice(ToSim(direction), 30);
      const std::string word = direction == AudioDeviceDirection::Input ? "input/" : "output/";
      const std::string expected = (word + row.expectedUID).substr(0, 1023);
      EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default), expected);
      const auto devices = GetAudioDeviceList(direction);
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices.begin()->first, expected);
    }
  }
}

TEST_F(CoreAudioDevices, NoDefaultDeviceGivesTheDirectionWordAndSlash) {
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/");
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default), "input/");
}

TEST_F(CoreAudioDevices, EmptyMachineOrUnreadableDeviceListListsNothing) {
  for (const AudioDeviceDirection direction : kDirections) EXPECT_TRUE(GetAudioDeviceList(direction).empty());
  CoreAudioSim::AddDevice(Device(30, "Headset", 1, 1));
  CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                         kAudioHardwareUnspecifiedError);
  for (const AudioDeviceDirection direction : kDirections) EXPECT_TRUE(GetAudioDeviceList(direction).empty());
}

TEST_F(CoreAudioDevices, ListsADeviceInEachDirectionItHasStreamsIn) {
  CoreAudioSim::AddDevice(Device(30, "Speakers", 2, 0));
  CoreAudioSim::AddDevice(Device(31, "Microphone", 0, 1));
  CoreAudioSim::AddDevice(Device(32, "Headset", 1, 1));
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  const auto inputs = GetAudioDeviceList(AudioDeviceDirection::Input);
  ASSERT_EQ(outputs.size(), 2u);
  ASSERT_EQ(inputs.size(), 2u);
  const AudioDeviceInfo& headsetOut = outputs.at("output/Headset");
  const AudioDeviceInfo& headsetIn = inputs.at("input/Headset");
  EXPECT_EQ(outputs.count("output/Speakers"), 1u);
  EXPECT_EQ(inputs.count("input/Microphone"), 1u);
  EXPECT_EQ(headsetOut.interfaceName, "Velloran/Headset-Model");
  EXPECT_EQ(headsetIn.interfaceName, headsetOut.interfaceName);
  EXPECT_EQ(headsetOut.displayName, "Headset Name");
  EXPECT_EQ(headsetOut.direction, AudioDeviceDirection::Output);
  EXPECT_EQ(headsetIn.direction, AudioDeviceDirection::Input);
  EXPECT_EQ(headsetIn.state, AudioDeviceState::Connected);
}

TEST_F(CoreAudioDevices, NamesComeFromTheDataSourceOrElseTheDevice) {
  struct Row {
    const char* name;
    std::optional<CoreAudioSim::DataSources> dataSource;
    std::optional<OSStatus> dataSourceFailure;
    std::optional<std::string> deviceName;
    std::string endpointName;
    std::string displayName;
  };
  const CoreAudioSim::DataSources named{1, {{1, "Internal Speakers"}, {2, "Headphones"}}};
  const CoreAudioSim::DataSources emptyName{1, {{1, ""}}};
  const CoreAudioSim::DataSources unnamed{3, {{1, "Internal Speakers"}}};
  const Row rows[] = {
      {"no data source", std::nullopt, std::nullopt, "Device", "", "Device"},
      {"named data source", named, std::nullopt, "Device", "Internal Speakers", "Internal Speakers"},
      {"data source with an empty name", emptyName, std::nullopt, "Device", "", "Device"},
      {"data source without a name", unnamed, std::nullopt, "Device", "", "Device"},
      {"data source unsupported", named, kAudioHardwareUnsupportedOperationError, "Device", "", "Device"},
      {"data source unknown", named, kAudioHardwareUnknownPropertyError, "Device", "", "Device"},
      {"data source read fails otherwise", named, kAudioHardwareUnspecifiedError, "Device", "", "Device"},
      {"no names at all", std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreAudioSim::Reset();
    auto device = Device(30, "Speakers", 1, 0);
    device.output.dataSource = row.dataSource;
    device.name = row.deviceName;
    CoreAudioSim::AddDevice(device);
    if (row.dataSourceFailure) {
      CoreAudioSim::FailWith(30, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput,
                             *row.dataSourceFailure);
    }
    const AudioDeviceInfo info = GetAudioDeviceList(AudioDeviceDirection::Output).at("output/Speakers");
    EXPECT_EQ(info.endpointName, row.endpointName);
    EXPECT_EQ(info.displayName, row.displayName);
  }
}

TEST_F(CoreAudioDevices, InterfaceNameJoinsManufacturerAndModel) {
  auto bare = Device(30, "Bare", 1, 0);
  bare.manufacturer.reset();
  bare.modelUID.reset();
  auto apple = Device(31, "BuiltInSpeakerDevice", 1, 0);
  apple.manufacturer = "Apple Inc.";
  apple.modelUID = "Speakers";
  CoreAudioSim::AddDevice(bare);
  CoreAudioSim::AddDevice(apple);
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  EXPECT_EQ(outputs.at("output/Bare").interfaceName, "/");
  EXPECT_EQ(outputs.at("output/BuiltInSpeakerDevice").interfaceName, "Apple Inc./Speakers");
}

TEST_F(CoreAudioDevices, FirstDeviceWithAnIDWins) {
  auto first = Device(30, "Twin", 1, 0);
  first.name = "First";
  auto second = Device(31, "Twin", 1, 0);
  second.name = "Second";
  CoreAudioSim::AddDevice(first);
  CoreAudioSim::AddDevice(second);
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs.at("output/Twin").displayName, "First");
}

TEST_F(CoreAudioDevices, DeviceWithoutUIDIsListedAsNotPresent) {
  auto device = Device(30, "", 1, 0);
  device.uid.reset();
  CoreAudioSim::AddDevice(device);
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  ASSERT_EQ(outputs.count("output/"), 1u);
  EXPECT_EQ(outputs.at("output/").state, AudioDeviceState::DeviceNotPresent);
}

TEST_F(CoreAudioDevices, StateFollowsTransportAndJack) {
  struct Row {
    const char* name;
    UInt32 transport;
    std::optional<UInt32> jack;
    AudioDeviceState state;
  };
  const Row rows[] = {
      {"built in, jack out", SimDevices::kBuiltIn, 0, AudioDeviceState::Connected},
      {"built in, no jack", SimDevices::kBuiltIn, std::nullopt, AudioDeviceState::Connected},
      {"USB, no jack", SimDevices::kUSB, std::nullopt, AudioDeviceState::Connected},
      {"USB, jack out", SimDevices::kUSB, 0, AudioDeviceState::DevicePresentNoConnection},
      {"USB, jack in", SimDevices::kUSB, 1, AudioDeviceState::Connected},
      {"no transport, jack out", 0, 0, AudioDeviceState::DevicePresentNoConnection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreAudioSim::Reset();
    auto device = Device(30, "Device", 1, 1);
    device.transport = row.transport;
    device.input.jack = row.jack;
    CoreAudioSim::AddDevice(device);
    EXPECT_EQ(GetAudioDeviceState("input/Device"), row.state);
    EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Input).at("input/Device").state, row.state);
    EXPECT_EQ(GetAudioDeviceState("output/Device"), AudioDeviceState::Connected) << "the jack is per direction";
  }
  CoreAudioSim::RemoveDevice(30);
  EXPECT_EQ(GetAudioDeviceState("input/Device"), AudioDeviceState::DeviceNotPresent);
}

// A failing transport, jack or data-source read fails the whole list, except a data source that is
// not supported; other statuses are not looked at.
TEST_F(CoreAudioDevices, FailingReadsFailTheListByStatus) {
  enum class Outcome { Listed, NotAvailable, NotSupported };
  struct Row {
    AudioObjectPropertySelector selector;
    OSStatus status;
    Outcome outcome;
  };
  const Row rows[] = {
      {kAudioDevicePropertyTransportType, kAudioHardwareBadDeviceError, Outcome::NotAvailable},
      {kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError, Outcome::NotAvailable},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnsupportedOperationError, Outcome::NotSupported},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnknownPropertyError, Outcome::NotSupported},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnspecifiedError, Outcome::Listed},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareBadDeviceError, Outcome::NotAvailable},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareUnsupportedOperationError, Outcome::NotSupported},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareIllegalOperationError, Outcome::Listed},
      {kAudioDevicePropertyDataSource, kAudioHardwareBadDeviceError, Outcome::NotAvailable},
      {kAudioDevicePropertyDataSource, kAudioHardwareBadObjectError, Outcome::NotAvailable},
      {kAudioDevicePropertyDataSource, kAudioHardwareUnsupportedOperationError, Outcome::Listed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "selector " << std::hex << row.selector << " status " << row.status);
    CoreAudioSim::Reset();
    CoreAudioSim::AddDevice(Device(30, "Good", 1, 0));
    auto failing = Device(31, "Failing", 1, 0);
    failing.output.jack = 1;
    failing.output.dataSource = CoreAudioSim::DataSources{1, {{1, "Line Out"}}};
    CoreAudioSim::AddDevice(failing);
    CoreAudioSim::AddDevice(Device(32, "Later", 1, 0));
    CoreAudioSim::FailWith(31, row.selector, kAudioObjectPropertyScopeOutput, row.status);
    switch (row.outcome) {
      case Outcome::Listed:
        EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 3u);
        break;
      case Outcome::NotAvailable:
        EXPECT_THROW(GetAudioDeviceList(AudioDeviceDirection::Output), device_not_available_error);
        break;
      case Outcome::NotSupported:
        EXPECT_THROW(GetAudioDeviceList(AudioDeviceDirection::Output), operation_not_supported_error);
        break;
    }
  }
}

TEST_F(CoreAudioDevices, RefusedDefaultChangesAreSilent) {
  CoreAudioSim::AddDevice(Device(30, "Speakers", 1, 0));
  CoreAudioSim::AddDevice(Device(31, "Microphone", 0, 1));
  CoreAudioSim::SetDefaultDevice(Direction::Output, 30);
  // The output ID of a device without output streams names a device the service will not take.
  EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Microphone"));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 30u);

  CoreAudioSim::AddDevice(Device(32, "Headphones", 1, 0));
  CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kAudioObjectPropertyScopeGlobal, kAudioHardwareBadDeviceError);
  EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Headphones"));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 30u);
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/")
      << "a failed read is not examined";
}

TEST_F(CoreAudioDevices, MuteFailuresMapByStatus) {
  enum class Outcome { Normal, NotAvailable, NotSupported };
  struct Row {
    OSStatus status;
    Outcome outcome;
  };
  const Row rows[] = {
      {kAudioHardwareBadDeviceError, Outcome::NotAvailable},
      {kAudioHardwareBadObjectError, Outcome::NotAvailable},
      {kAudioHardwareUnsupportedOperationError, Outcome::NotSupported},
      {kAudioHardwareUnknownPropertyError, Outcome::NotSupported},
      {kAudioHardwareUnspecifiedError, Outcome::Normal},
  };
  CoreAudioSim::AddDevice(Device(30, "Headset", 1, 1));
  CoreAudioSim::SetMute(30, Direction::Input, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "status " << std::hex << row.status);
    CoreAudioSim::ClearFailures();
    CoreAudioSim::FailWith(30, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, row.status);
    switch (row.outcome) {
      case Outcome::Normal:
        EXPECT_FALSE(IsAudioDeviceMuted("input/Headset")) << "a failed read gives false";
        EXPECT_NO_THROW(UnmuteAudioDevice("input/Headset"));
        break;
      case Outcome::NotAvailable:
        EXPECT_THROW(IsAudioDeviceMuted("input/Headset"), device_not_available_error);
        EXPECT_THROW(UnmuteAudioDevice("input/Headset"), device_not_available_error);
        break;
      case Outcome::NotSupported:
        EXPECT_THROW(IsAudioDeviceMuted("input/Headset"), operation_not_supported_error);
        EXPECT_THROW(UnmuteAudioDevice("input/Headset"), operation_not_supported_error);
        break;
    }
    EXPECT_EQ(CoreAudioSim::IsMuted(30, Direction::Input), true) << "a refused write changes nothing";
  }
}

TEST_F(CoreAudioDevices, MuteIsPerDirectionAndNeedsTheProperty) {
  auto device = Device(30, "Headset", 1, 1);
  device.output.mute.reset();
  CoreAudioSim::AddDevice(device);
  MuteAudioDevice("input/Headset");
  EXPECT_TRUE(IsAudioDeviceMuted("input/Headset"));
  EXPECT_EQ(CoreAudioSim::IsMuted(30, Direction::Input), true);
  EXPECT_THROW(IsAudioDeviceMuted("output/Headset"), operation_not_supported_error);
  EXPECT_THROW(MuteAudioDevice("output/Headset"), operation_not_supported_error);
  EXPECT_THROW(IsAudioDeviceMuted("output/Unknown"), device_not_available_error);
}
