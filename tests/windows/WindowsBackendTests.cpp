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
#include "EndpointEvents.h"
#include "Notifier.h"
#include "PolicyConfig.h"
#include "PolicyConfigStandIn.h"
#include "WineDriver.h"

using namespace Halvane::Audio;

namespace {

constexpr AudioDeviceDirection kDirections[] = {AudioDeviceDirection::Output, AudioDeviceDirection::Input};

// Whether the system has an endpoint of that ID, in any state.
bool SystemKnows(const std::string& id) {
  Windows::ComPtr<IMMDeviceEnumerator> enumerator;
  Windows::ComPtr<IMMDevice> device;
  return SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    enumerator.ReceiveVoid())) &&
         SUCCEEDED(enumerator->GetDevice(WineDriver::EndpointOf(id).c_str(), device.Receive()));
}

class WindowsBackend : public testing::Test {
 protected:
  void SetUp() override { driver.Reset(); }
  void TearDown() override {
    PolicyConfigStandIn::Answer();
    ASSERT_TRUE(PolicyConfigStandIn::Register());
  }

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
// nothing and says so; reads go on.
TEST_F(WindowsBackend, WithoutThePolicyClassASetChangesNothing) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  PolicyConfigStandIn::Revoke();
  EXPECT_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]),
               operation_not_supported_error);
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

// How the system answers a set, and what the caller learns: the interface under any of the IDs that
// Windows 10's releases have, a failing call (the HRESULT in the error), or no interface at all.
// The current ID is asked for first, then those of 1507 and 1511.
struct SetAnswer {
  const char* name;
  std::vector<IID> interfaces;
  HRESULT result;
  const char* error;  // nullptr: the set is made; "": operation_not_supported_error; else what()
  std::vector<IID> asked;  // the interface IDs asked for, in order, until one is answered
};

class WindowsSetAnswers : public WindowsBackend, public testing::WithParamInterface<SetAnswer> {};

constexpr IID kCurrent = Windows::kPolicyConfigInterface;
constexpr IID kTH1 = Windows::kPolicyConfigInterfaceTH1;
constexpr IID kTH2 = Windows::kPolicyConfigInterfaceTH2;

TEST_P(WindowsSetAnswers, ASetIsMadeOrSaysWhyNot) {
  const SetAnswer& answer = GetParam();
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  PolicyConfigStandIn::Answer(answer.interfaces, answer.result);
  std::string error = "none";
  try {
    SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]);
  } catch (const operation_not_supported_error&) {
    error = "";
  } catch (const device_error& failure) {
    error = failure.what();
  }
  EXPECT_EQ(error, answer.error != nullptr ? answer.error : "none");
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default),
            answer.error != nullptr ? known[0] : known[1]);
  EXPECT_EQ(PolicyConfigStandIn::Asked(), answer.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowsSetAnswers,
    testing::Values(
        SetAnswer{"current", {Windows::kPolicyConfigInterface}, S_OK, nullptr, {kCurrent}},
        SetAnswer{"th1", {Windows::kPolicyConfigInterfaceTH1}, S_OK, nullptr, {kCurrent, kTH1}},
        SetAnswer{"th2", {Windows::kPolicyConfigInterfaceTH2}, S_OK, nullptr, {kCurrent, kTH1, kTH2}},
        SetAnswer{"all", {kTH2, kTH1, kCurrent}, S_OK, nullptr, {kCurrent}},
        SetAnswer{"callFails", {Windows::kPolicyConfigInterface}, E_FAIL,
                  "SetDefaultEndpoint failed with HRESULT 0x80004005", {kCurrent}},
        SetAnswer{"noInterface", {}, S_OK, "", {kCurrent, kTH1, kTH2}}),
    [](const testing::TestParamInfo<SetAnswer>& row) { return std::string(row.param.name); });

// After a device is removed and comes back, its endpoint has a new volume: a change of the
// endpoint's state, told as the system tells it, registers the mute subscription again and reports
// the mute as it is now. Another endpoint's change leaves it alone.
TEST_F(WindowsBackend, AMuteSubscriptionRegistersAgainWhenItsEndpointChangesState) {
  const auto known = driver.KnownDevices(AudioDeviceDirection::Output);
  CallRecorder<bool> mutes;
  const auto handle = AddAudioDeviceMuteUnmuteCallback(known[0], [&](bool muted) { mutes.Record(muted); });
  IMMNotificationClient& system = Windows::EndpointNotificationClient();
  system.OnDeviceStateChanged(WineDriver::EndpointOf(known[1]).c_str(), DEVICE_STATE_UNPLUGGED);
  ASSERT_TRUE(Notifier::WaitUntilIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(mutes.Calls().empty());

  system.OnDeviceStateChanged(WineDriver::EndpointOf(known[0]).c_str(), DEVICE_STATE_ACTIVE);
  ASSERT_TRUE(mutes.WaitForSize(1)) << "the subscription was not made again";
  EXPECT_EQ(mutes.Calls(), std::vector<bool>{false});
}

// Every endpoint ever removed in Device Manager stays known to the system, not present; the Sound
// panel does not show it, and neither does the list. Wine knows such endpoints from its registry,
// read once per process when the first enumerator is made: the entry is written before.
TEST(WindowsEndpointList, AnEndpointThatIsNotPresentIsNotListedAndReadsNotPresent) {
  const wchar_t* const key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
      L"{5E1D0B7A-3C2F-4E8B-9A61-7F0C2D4B8E13}";
  const std::wstring name = L"Velloran Gone";
  HKEY properties = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(key) + L"\\Properties").c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &properties, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(properties, L"{a45c254e-df1c-4efd-8020-67d146a850e0},14", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(name.c_str()), static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(properties);
  struct Removal {
    const wchar_t* key;
    ~Removal() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key); }
  } removal{key};

  WineDriver driver;
  driver.Reset();
  const std::string gone = "output/{0.0.0.00000000}.{5E1D0B7A-3C2F-4E8B-9A61-7F0C2D4B8E13}";
  if (!SystemKnows(gone)) {
    GTEST_SKIP() << "Wine read its endpoints before the entry was written: run this test in a process of its own, "
                    "as ctest does";
  }
  EXPECT_EQ(GetAudioDeviceState(gone), AudioDeviceState::DeviceNotPresent);
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  EXPECT_EQ(outputs.count(gone), 0u);
  for (const std::string& id : driver.KnownDevices(AudioDeviceDirection::Output)) EXPECT_EQ(outputs.count(id), 1u) << id;
}
