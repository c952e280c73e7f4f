// The CoreAudio layer's reads and writes on the simulated service: device IDs, enumeration, state,
// default device and mute, including the service's failure statuses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// Both ways of reading a UID give the same ID, within the 1023-byte limit of an ID.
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
      {"too long for the buffer, converted", tooLong, false, tooLong},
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

// An ID is cut to 1,023 bytes at a character boundary, so it stays valid UTF-8.
TEST_F(CoreAudioDevices, LongIDsAreCutAtACharacterBoundary) {
  const auto repeat = [](const std::string& character, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += character;
    return text;
  };
  const std::string e = "\xC3\xA9";         // two bytes
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Row {
    std::string uid;
    std::string output;
    std::string input;
  };
  const Row rows[] = {
      // 1,016 bytes are left after "output/", 1,017 after "input/".
      {repeat(e, 600), "output/" + repeat(e, 508), "input/" + repeat(e, 508)},
      {repeat(euro, 400), "output/" + repeat(euro, 338), "input/" + repeat(euro, 339)},
      {repeat("u", 1015) + euro, "output/" + repeat("u", 1015), "input/" + repeat("u", 1015)},
  };
  for (const Row& row : rows) {
    for (const bool directPointer : {true, false}) {
      SCOPED_TRACE(row.output.substr(0, 12) + (directPointer ? ", direct" : ", converted"));
      CoreAudioSim::Reset();
      CoreAudioSim::SetDirectStringPointersAvailable(directPointer);
      CoreAudioSim::AddDevice(Device(30, row.uid, 1, 1));
      EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).begin()->first, row.output);
      EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Input).begin()->first, row.input);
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

// A device whose state or data source cannot be read is listed as not present, by the status the
// read fails with ("bad device" and "bad object" are a device that went away; "unsupported" and
// "unknown property" a state the service cannot tell); the rest of the list stays. Other statuses
// are not looked at, and a data source that is not supported is none.
TEST_F(CoreAudioDevices, FailingReadsListTheDeviceAsNotPresentByStatus) {
  struct Row {
    AudioObjectPropertySelector selector;
    OSStatus status;
    AudioDeviceState state;
  };
  constexpr auto kConnected = AudioDeviceState::Connected;
  constexpr auto kNotPresent = AudioDeviceState::DeviceNotPresent;
  const Row rows[] = {
      {kAudioDevicePropertyTransportType, kAudioHardwareBadDeviceError, kNotPresent},
      {kAudioDevicePropertyTransportType, kAudioHardwareBadObjectError, kNotPresent},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnsupportedOperationError, kNotPresent},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnknownPropertyError, kNotPresent},
      {kAudioDevicePropertyTransportType, kAudioHardwareUnspecifiedError, kConnected},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareBadDeviceError, kNotPresent},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareUnsupportedOperationError, kNotPresent},
      {kAudioDevicePropertyJackIsConnected, kAudioHardwareIllegalOperationError, AudioDeviceState::DevicePresentNoConnection},
      {kAudioDevicePropertyDataSource, kAudioHardwareBadDeviceError, kNotPresent},
      {kAudioDevicePropertyDataSource, kAudioHardwareBadObjectError, kNotPresent},
      {kAudioDevicePropertyDataSource, kAudioHardwareUnsupportedOperationError, kConnected},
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
    std::map<std::string, AudioDeviceInfo> outputs;
    ASSERT_NO_THROW(outputs = GetAudioDeviceList(AudioDeviceDirection::Output));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs.at("output/Failing").state, row.state);
    EXPECT_FALSE(outputs.at("output/Failing").displayName.empty());
    EXPECT_EQ(outputs.at("output/Good").state, kConnected);
    EXPECT_EQ(outputs.at("output/Later").state, kConnected);
  }
}

// Refusals the layer sees coming change nothing and raise nothing: a device the system says cannot
// be the default, or one without streams in that direction (the platform takes the first).
TEST_F(CoreAudioDevices, ADefaultIsOnlySetOnADeviceThatCanBeOne) {
  CoreAudioSim::AddDevice(Device(30, "Speakers", 1, 0));
  CoreAudioSim::AddDevice(Device(31, "Microphone", 0, 1));
  auto aggregate = Device(32, "Aggregate", 1, 1);
  aggregate.output.canBeDefault = false;
  CoreAudioSim::AddDevice(aggregate);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 30);
  CoreAudioSim::SetDefaultDevice(Direction::Input, 31);
  for (const char* id : {"output/Microphone", "output/Aggregate"}) {
    SCOPED_TRACE(id);
    EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, id));
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 30u);
  }
  SetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default, "input/Aggregate");
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Input), 32u) << "it can be the default input";
}

// Every failing status is an error for reads and sets of mute and for a set of the default, and a
// failed set changes nothing; the four statuses with a meaning of their own map to their own
// errors. A default that cannot be read reads as none.
TEST_F(CoreAudioDevices, FailingStatusesAreErrorsByStatus) {
  enum class Outcome { NotAvailable, NotSupported, Failed };
  struct Row {
    OSStatus status;
    Outcome outcome;
  };
  const Row rows[] = {
      {kAudioHardwareBadDeviceError, Outcome::NotAvailable},
      {kAudioHardwareBadObjectError, Outcome::NotAvailable},
      {kAudioHardwareUnsupportedOperationError, Outcome::NotSupported},
      {kAudioHardwareUnknownPropertyError, Outcome::NotSupported},
      {kAudioHardwareNotRunningError, Outcome::Failed},
      {kAudioHardwareUnspecifiedError, Outcome::Failed},
      {kAudioHardwareIllegalOperationError, Outcome::Failed},
      {kAudioDevicePermissionsError, Outcome::Failed},
      {kAudioHardwareBadPropertySizeError, Outcome::Failed},
  };
  const auto expectError = [](Outcome outcome, const std::function<void()>& call) {
    switch (outcome) {
      case Outcome::NotAvailable:
        EXPECT_THROW(call(), device_not_available_error);
        break;
      case Outcome::NotSupported:
        EXPECT_THROW(call(), operation_not_supported_error);
        break;
      case Outcome::Failed:
        try {
          call();
          ADD_FAILURE() << "no error";
        } catch (const device_not_available_error&) {
          ADD_FAILURE() << "mapped to device_not_available_error";
        } catch (const operation_not_supported_error&) {
          ADD_FAILURE() << "mapped to operation_not_supported_error";
        } catch (const device_error&) {
        }
        break;
    }
  };
  CoreAudioSim::AddDevice(Device(30, "Headset", 1, 1));
  CoreAudioSim::AddDevice(Device(31, "Speakers", 1, 0));
  CoreAudioSim::SetMute(30, Direction::Input, true);
  CoreAudioSim::SetElementVolume(31, Direction::Output, kAudioObjectPropertyElementMain, 0.5f);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 30);
  const auto defaultOutput = [] {
    return GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "status " << std::hex << row.status);
    const auto failWith = [&](AudioObjectID object, AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope, CoreAudioSim::Calls calls) {
      CoreAudioSim::ClearFailures();
      CoreAudioSim::FailWith(object, selector, scope, row.status, calls);
    };
    failWith(30, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, CoreAudioSim::Calls::Reads);
    expectError(row.outcome, [] { IsAudioDeviceMuted("input/Headset"); });
    failWith(30, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, CoreAudioSim::Calls::Sets);
    expectError(row.outcome, [] { UnmuteAudioDevice("input/Headset"); });
    EXPECT_EQ(CoreAudioSim::IsMuted(30, Direction::Input), true) << "a refused write changes nothing";
    failWith(31, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, CoreAudioSim::Calls::Reads);
    expectError(row.outcome, [] { GetAudioDeviceVolume("output/Speakers"); });
    failWith(31, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, CoreAudioSim::Calls::Sets);
    expectError(row.outcome, [] { SetAudioDeviceVolume("output/Speakers", 0.2f); });
    EXPECT_EQ(CoreAudioSim::ElementVolume(31, Direction::Output, kAudioObjectPropertyElementMain), 0.5f);

    failWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
             CoreAudioSim::Calls::Reads);
    EXPECT_EQ(defaultOutput(), "output/") << "a default that cannot be read is none";
    failWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
             CoreAudioSim::Calls::Sets);
    expectError(row.outcome, [] {
      SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Speakers");
    });
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 30u);
  }
  CoreAudioSim::ClearFailures();
  EXPECT_FALSE(IsAudioDeviceMuted("output/Headset"));
  EXPECT_EQ(defaultOutput(), "output/Headset");
}

// A mute the device reports as not settable is not written: the press is refused, not reported
// as done.
TEST_F(CoreAudioDevices, AMuteThatCannotBeSetIsNotSupported) {
  auto device = Device(30, "Headset", 1, 0);
  device.output.fixedMutes = {kAudioObjectPropertyElementMain};
  CoreAudioSim::AddDevice(device);
  EXPECT_FALSE(IsAudioDeviceMuted("output/Headset"));
  EXPECT_THROW(MuteAudioDevice("output/Headset"), operation_not_supported_error);
  EXPECT_EQ(CoreAudioSim::IsMuted(30, Direction::Output), false);
}

// Mute is defined per element. Without a main-element mute, the endpoint's mute is that of its
// channels with a settable mute: muted when all of them are, and a press sets all of them.
TEST_F(CoreAudioDevices, MuteFallsBackToTheChannels) {
  auto device = Device(30, "Interface", 2, 0);
  device.output.mute.reset();
  device.output.channels = 4;
  device.output.channelMutes = {false, false, std::nullopt, true};
  device.output.fixedMutes = {4};  // read-only: not one of the channels a press sets
  CoreAudioSim::AddDevice(device);
  EXPECT_FALSE(IsAudioDeviceMuted("output/Interface"));
  MuteAudioDevice("output/Interface");
  EXPECT_EQ(CoreAudioSim::IsElementMuted(30, Direction::Output, 1), true);
  EXPECT_EQ(CoreAudioSim::IsElementMuted(30, Direction::Output, 2), true);
  EXPECT_TRUE(IsAudioDeviceMuted("output/Interface"));
  CoreAudioSim::SetElementMute(30, Direction::Output, 2, false);
  EXPECT_FALSE(IsAudioDeviceMuted("output/Interface")) << "muted only when every channel is";
  UnmuteAudioDevice("output/Interface");
  EXPECT_EQ(CoreAudioSim::IsElementMuted(30, Direction::Output, 1), false);
  EXPECT_EQ(CoreAudioSim::IsElementMuted(30, Direction::Output, 4), true);

  // Channels whose mutes are all read-only, or none at all: not supported.
  device.number = 31;
  device.uid = "Fixed";
  device.output.channelMutes = {true, true};
  device.output.fixedMutes = {1, 2};
  CoreAudioSim::AddDevice(device);
  EXPECT_THROW(IsAudioDeviceMuted("output/Fixed"), operation_not_supported_error);
  EXPECT_THROW(MuteAudioDevice("output/Fixed"), operation_not_supported_error);
}

// Without a main-element volume, the endpoint's volume is that of its loudest channel with one; a
// set scales those channels and leaves the others alone.
TEST_F(CoreAudioDevices, VolumeFallsBackToTheChannelsThatHaveOne) {
  auto device = Device(30, "Interface", 2, 1);
  device.output.channels = 3;
  device.output.channelVolumes = {0.2f, std::nullopt, 0.8f};
  device.input.volume = 0.4f;
  device.input.channelVolumes = {0.1f, 0.1f};
  CoreAudioSim::AddDevice(device);
  EXPECT_FLOAT_EQ(GetAudioDeviceVolume("output/Interface"), 0.8f);
  SetAudioDeviceVolume("output/Interface", 0.4f);
  EXPECT_FLOAT_EQ(*CoreAudioSim::ElementVolume(30, Direction::Output, 1), 0.1f);
  EXPECT_FALSE(CoreAudioSim::ElementVolume(30, Direction::Output, 2).has_value());
  EXPECT_FLOAT_EQ(*CoreAudioSim::ElementVolume(30, Direction::Output, 3), 0.4f);
  EXPECT_FLOAT_EQ(GetAudioDeviceVolume("output/Interface"), 0.4f);
  // The main element, where there is one, is the endpoint's volume; its channels are not touched.
  EXPECT_FLOAT_EQ(GetAudioDeviceVolume("input/Interface"), 0.4f);
  SetAudioDeviceVolume("input/Interface", 0.9f);
  EXPECT_FLOAT_EQ(*CoreAudioSim::ElementVolume(30, Direction::Input, kAudioObjectPropertyElementMain), 0.9f);
  EXPECT_FLOAT_EQ(*CoreAudioSim::ElementVolume(30, Direction::Input, 1), 0.1f);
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
