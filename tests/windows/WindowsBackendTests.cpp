// What only the Windows backend has: IDs and names from the endpoint API, the Communication role,
// the roles a set goes to, a machine without the policy-configuration class, and COM on every
// thread that calls in. Under Wine, against the test server.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AudioDevices.h"
#include "CallRecorder.h"
#include "PolicyConfigStandIn.h"
#include "WineDriver.h"

using namespace Halvane::Audio;

namespace {

constexpr AudioDeviceDirection kDirections[] = {AudioDeviceDirection::Output, AudioDeviceDirection::Input};

class WindowsBackend : public testing::Test {
 protected:
  void SetUp() override { driver.Reset(); }
  void TearDown() override { ASSERT_TRUE(PolicyConfigStandIn::Register()); }

  std::vector<PolicyConfigStandIn::Call> Calls(ERole role) const {
    std::vector<PolicyConfigStandIn::Call> calls;
    for (const auto& call : PolicyConfigStandIn::Calls()) {
      if (call.role == role) calls.push_back(call);
    }
    return calls;
  }

  WineDriver driver;
};

}  // namespace

TEST_F(WindowsBackend, AnIDIsTheDirectionWordAndTheEndpointsOwnID) {
  for (const AudioDeviceDirection direction : kDirections) {
    const auto devices = GetAudioDeviceList(direction);
    const auto known = driver.KnownDevices(direction);
    const std::string otherWord = direction == AudioDeviceDirection::Input ? "output/" : "input/";
    for (std::size_t i = 0; i < known.size(); ++i) {
      SCOPED_TRACE(known[i]);
      const auto it = devices.find(known[i]);
      ASSERT_NE(it, devices.end());
      // Wine gives all three names the sink's or source's description.
      const std::string name = std::string(direction == AudioDeviceDirection::Input ? "Velloran Input " : "Velloran Output ") +
                               std::to_string(i + 1);
      EXPECT_EQ(it->second.displayName, name);
      EXPECT_EQ(it->second.interfaceName, name);
      EXPECT_EQ(it->second.endpointName, name);
      // The same endpoint under the other direction's word is no endpoint.
      const std::string crossed = otherWord + known[i].substr(known[i].find('/') + 1);
      EXPECT_EQ(GetAudioDeviceState(crossed), AudioDeviceState::DeviceNotPresent);
      EXPECT_THROW(IsAudioDeviceMuted(crossed), device_not_available_error);
    }
  }
  for (const std::string& id : {std::string("output/"), std::string("output"), std::string("/x"),
                                std::string("output/\xff\xfe")}) {
    EXPECT_EQ(GetAudioDeviceState(id), AudioDeviceState::DeviceNotPresent) << id;
  }
}

// The Default role is console and multimedia together, as the system's sound settings set it;
// Communication is communications alone, and each reads back what was set for it.
TEST_F(WindowsBackend, EachRoleSetsAndReadsItsOwnDefault) {
  for (const AudioDeviceDirection direction : kDirections) {
    SCOPED_TRACE(direction == AudioDeviceDirection::Input ? "input" : "output");
    const auto known = driver.KnownDevices(direction);
    PolicyConfigStandIn::ClearCalls();
    SetDefaultAudioDeviceID(direction, AudioDeviceRole::Communication, known[0]);
    EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Communication), known[0]);
    EXPECT_EQ(driver.CommunicationElsewhere(direction), known[0]);
    EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default), known[0]);

    SetDefaultAudioDeviceID(direction, AudioDeviceRole::Default, known[1]);
    EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default), known[1]);
    EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Communication), known[0]);

    const std::wstring first = WineDriver::EndpointOf(known[0]);
    const std::wstring second = WineDriver::EndpointOf(known[1]);
    using Call = PolicyConfigStandIn::Call;
    EXPECT_EQ(PolicyConfigStandIn::Calls(),
              (std::vector<Call>{{first, eCommunications}, {second, eConsole}, {second, eMultimedia}}));
  }
}

TEST_F(WindowsBackend, ACommunicationChangeElsewhereIsReportedOnceWithItsRole) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Input);
  CallRecorder<DefaultChange> calls;
  const auto handle = AddDefaultAudioDeviceChangeCallback(
      [&](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& id) {
        calls.Record({direction, role, id});
      });
  driver.SetCommunicationElsewhere(AudioDeviceDirection::Input, known[0]);
  ASSERT_TRUE(calls.WaitForCall({AudioDeviceDirection::Input, AudioDeviceRole::Communication, known[0]}));
  // The Default role's change afterwards shows the communication one was not repeated, and that the
  // multimedia role's notification of it is not told apart.
  driver.SetDefaultElsewhere(AudioDeviceDirection::Input, known[1]);
  ASSERT_TRUE(calls.WaitForCall({AudioDeviceDirection::Input, AudioDeviceRole::Default, known[1]}));
  EXPECT_EQ(calls.Calls(), (std::vector<DefaultChange>{
                               {AudioDeviceDirection::Input, AudioDeviceRole::Communication, known[0]},
                               {AudioDeviceDirection::Input, AudioDeviceRole::Default, known[1]}}));
}

// A set the layer refuses never reaches the system.
TEST_F(WindowsBackend, RefusedSetsDoNotAskTheSystem) {
  const auto outputs = driver.KnownDevices(AudioDeviceDirection::Output);
  const auto inputs = driver.KnownDevices(AudioDeviceDirection::Input);
  PolicyConfigStandIn::ClearCalls();
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, inputs[1]);
  SetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Communication, outputs[1]);
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default,
                          "input/" + outputs[1].substr(outputs[1].find('/') + 1));
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/{0.0.0.00000000}.{none}");
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "");
  EXPECT_TRUE(PolicyConfigStandIn::Calls().empty());
}

// Where the system has no policy-configuration class (Wine without the stand-in), a set changes
// nothing and says nothing; reads go on.
TEST_F(WindowsBackend, WithoutThePolicyClassASetChangesNothing) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  PolicyConfigStandIn::Revoke();
  EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]));
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), known[0]);
  EXPECT_EQ(driver.DefaultElsewhere(AudioDeviceDirection::Output), known[0]);
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).count(known[1]), 1u);
}

// The layer initialises COM on each thread that calls it: a new thread reads and sets, and one that
// already is single-threaded reads. (A stand-in registered by the process is not found from a
// single-threaded apartment, so its set is not tried there.)
TEST_F(WindowsBackend, EveryThreadThatCallsInGetsCOM) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  std::string read;
  std::size_t listed = 0;
  std::thread caller([&] {
    listed = GetAudioDeviceList(AudioDeviceDirection::Output).count(known[1]);
    SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]);
    read = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
  });
  caller.join();
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(read, known[1]);

  std::thread singleThreaded([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    read = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
    listed = GetAudioDeviceList(AudioDeviceDirection::Output).count(known[0]);
    CoUninitialize();
  });
  singleThreaded.join();
  EXPECT_EQ(read, known[1]);
  EXPECT_EQ(listed, 1u);
}

// A mute subscription registers with the endpoint's volume and ends cleanly, also for an endpoint
// that is not there (which no notification ever reaches), while sets go on around it.
TEST_F(WindowsBackend, MuteSubscriptionsRegisterAndEndCleanly) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  std::atomic<int> unknownCalls{0};
  auto handle = AddAudioDeviceMuteUnmuteCallback(known[0], [](bool) {});
  auto unknown = AddAudioDeviceMuteUnmuteCallback("output/{0.0.0.00000000}.{none}", [&](bool) { ++unknownCalls; });
  auto copy = handle;
  EXPECT_NO_THROW(MuteAudioDevice(known[0]));
  EXPECT_NO_THROW(UnmuteAudioDevice(known[0]));
  handle = MuteCallbackHandle();
  unknown = MuteCallbackHandle();
  std::thread ender([copy = std::move(copy)]() mutable { copy = MuteCallbackHandle(); });
  ender.join();
  EXPECT_EQ(unknownCalls, 0);
}

// The endpoint service is part of the system: its connection is never reported lost.
TEST_F(WindowsBackend, TheServiceConnectionCallbackNeverRuns) {
  std::atomic<int> calls{0};
  const auto handle = AddAudioServiceConnectionCallback([&](bool) { ++calls; });
  EXPECT_THROW(AddAudioServiceConnectionCallback(nullptr), std::invalid_argument);
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  CallRecorder<DefaultChange> changes;
  const auto defaults = AddDefaultAudioDeviceChangeCallback(
      [&](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& id) {
        changes.Record({direction, role, id});
      });
  driver.SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  ASSERT_TRUE(changes.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]}));
  EXPECT_EQ(calls, 0);
}
