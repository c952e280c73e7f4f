// What every audio backend promises through AudioDevices.h, checked through the public API and a
// driver that changes the machine "from elsewhere". Notifications are asynchronous: tests wait for
// them with a timeout, and check that something did not happen only once a later change was seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "AudioBackendDriver.h"
#include "CallRecorder.h"

using namespace Halvane::Audio;

namespace {

constexpr AudioDeviceDirection kDirections[] = {AudioDeviceDirection::Output, AudioDeviceDirection::Input};
const std::string kUnknownOutput = "output/velloran-no-such-device";
const std::string kUnknownInput = "input/velloran-no-such-device";

std::string Word(AudioDeviceDirection direction) {
  return direction == AudioDeviceDirection::Input ? "input" : "output";
}

bool AllDefaultRole(const std::vector<DefaultChange>& calls) {
  return std::all_of(calls.begin(), calls.end(),
                     [](const DefaultChange& call) { return call.role == AudioDeviceRole::Default; });
}

// Waits for a condition that another client's change makes true.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST_P(AudioContract, ListsEveryKnownEndpointUnderItsDirection) {
  for (const AudioDeviceDirection direction : kDirections) {
    SCOPED_TRACE(Word(direction));
    const auto devices = GetAudioDeviceList(direction);
    for (const auto& [id, info] : devices) {
      EXPECT_EQ(info.id, id);
      EXPECT_EQ(info.direction, direction);
      EXPECT_EQ(id.rfind(Word(direction) + "/", 0), 0u) << id;
    }
    for (const std::string& id : driver->KnownDevices(direction)) {
      const auto it = devices.find(id);
      ASSERT_NE(it, devices.end()) << id;
      EXPECT_EQ(it->second.state, AudioDeviceState::Connected) << id;
      EXPECT_FALSE(it->second.displayName.empty()) << id;
      EXPECT_EQ(GetAudioDeviceState(id), AudioDeviceState::Connected) << id;
    }
  }
}

TEST_P(AudioContract, EndpointsThatAreNotThereAreNotPresent) {
  for (const std::string& id : {std::string(), kUnknownOutput, kUnknownInput}) {
    EXPECT_EQ(GetAudioDeviceState(id), AudioDeviceState::DeviceNotPresent) << id;
  }
}

TEST_P(AudioContract, SetDefaultThenGetGivesTheSameIDByteForByte) {
  for (const AudioDeviceDirection direction : kDirections) {
    for (const std::string& id : driver->KnownDevices(direction)) {
      SetDefaultAudioDeviceID(direction, AudioDeviceRole::Default, id);
      EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default), id);
      EXPECT_EQ(driver->DefaultElsewhere(direction), id);
    }
  }
}

TEST_P(AudioContract, DefaultFollowsAChangeMadeElsewhere) {
  for (const AudioDeviceDirection direction : kDirections) {
    for (const std::string& id : driver->KnownDevices(direction)) {
      driver->SetDefaultElsewhere(direction, id);
      EXPECT_TRUE(Eventually([&] { return GetDefaultAudioDeviceID(direction, AudioDeviceRole::Default) == id; }))
          << id;
    }
  }
}

TEST_P(AudioContract, RefusedDefaultChangesChangeNothing) {
  const auto outputs = driver->KnownDevices(AudioDeviceDirection::Output);
  const auto inputs = driver->KnownDevices(AudioDeviceDirection::Input);
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, outputs[0]);
  SetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default, inputs[0]);
  struct Row {
    const char* name;
    AudioDeviceDirection direction;
    AudioDeviceRole role;
    std::string id;
  };
  const Row rows[] = {
      {"input ID as output", AudioDeviceDirection::Output, AudioDeviceRole::Default, inputs[1]},
      {"output ID as input", AudioDeviceDirection::Input, AudioDeviceRole::Default, outputs[1]},
      {"communication output", AudioDeviceDirection::Output, AudioDeviceRole::Communication, outputs[1]},
      {"communication input", AudioDeviceDirection::Input, AudioDeviceRole::Communication, inputs[1]},
      {"unknown output", AudioDeviceDirection::Output, AudioDeviceRole::Default, kUnknownOutput},
      {"unknown input", AudioDeviceDirection::Input, AudioDeviceRole::Default, kUnknownInput},
      {"empty ID", AudioDeviceDirection::Output, AudioDeviceRole::Default, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NO_THROW(SetDefaultAudioDeviceID(row.direction, row.role, row.id));
    EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), outputs[0]);
    EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default), inputs[0]);
  }
}

TEST_P(AudioContract, CommunicationHasNoDefaultDevice) {
  if (driver->HasCommunicationRole()) GTEST_SKIP() << "the Communication role has a default of its own here";
  for (const AudioDeviceDirection direction : kDirections) {
    EXPECT_EQ(GetDefaultAudioDeviceID(direction, AudioDeviceRole::Communication), "");
  }
}

// Each change of a default, made elsewhere or through the layer, reaches the subscriber once, with
// the new default's ID and the role Default.
TEST_P(AudioContract, DefaultChangesAreReportedOnceWithTheNewID) {
  const std::pair<const char*, std::function<void(AudioDeviceDirection, const std::string&)>> changers[] = {
      {"elsewhere", [&](AudioDeviceDirection d, const std::string& id) { driver->SetDefaultElsewhere(d, id); }},
      {"through the layer",
       [](AudioDeviceDirection d, const std::string& id) { SetDefaultAudioDeviceID(d, AudioDeviceRole::Default, id); }},
  };
  for (const auto& [how, change] : changers) {
    for (const AudioDeviceDirection direction : kDirections) {
      SCOPED_TRACE(std::string(how) + ", " + Word(direction));
      const std::string before = driver->DefaultElsewhere(direction);
      const auto known = driver->KnownDevices(direction);
      const std::string other = known[0] != before ? known[0] : known[1];
      CallRecorder<DefaultChange> calls;
      const auto handle = RecordDefaultChanges(calls);

      change(direction, other);
      ASSERT_TRUE(calls.WaitForCall({direction, AudioDeviceRole::Default, other}));
      change(direction, before);
      ASSERT_TRUE(calls.WaitForCall({direction, AudioDeviceRole::Default, before}));
      EXPECT_EQ(calls.Count({direction, AudioDeviceRole::Default, other}), 1u);
      EXPECT_TRUE(AllDefaultRole(calls.Calls()));
    }
  }
}

TEST_P(AudioContract, TwoSubscriptionsEachReceiveEveryChange) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  CallRecorder<DefaultChange> first;
  CallRecorder<DefaultChange> second;
  const auto firstHandle = RecordDefaultChanges(first);
  const auto secondHandle = RecordDefaultChanges(second);
  const DefaultChange expected{AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]};
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  EXPECT_TRUE(first.WaitForCall(expected));
  EXPECT_TRUE(second.WaitForCall(expected));
}

TEST_P(AudioContract, SubscriptionLastsWhileAnyHandleCopyLives) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  CallRecorder<DefaultChange> sentinel;
  CallRecorder<DefaultChange> watched;
  const auto sentinelHandle = RecordDefaultChanges(sentinel);
  DefaultChangeCallbackHandle survivor;
  {
    const auto original = RecordDefaultChanges(watched);
    const DefaultChangeCallbackHandle copy(original);
    survivor = copy;
  }
  const DefaultChange toSecond{AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]};
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  ASSERT_TRUE(watched.WaitForCall(toSecond));
  ASSERT_TRUE(sentinel.WaitForCall(toSecond));

  survivor = DefaultChangeCallbackHandle();
  const DefaultChange toFirst{AudioDeviceDirection::Output, AudioDeviceRole::Default, known[0]};
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  ASSERT_TRUE(sentinel.WaitForCall(toFirst));
  EXPECT_EQ(watched.Count(toSecond), 1u) << "copies must not duplicate notifications";
  EXPECT_EQ(watched.Count(toFirst), 0u) << "the last copy ended the subscription";
}

TEST_P(AudioContract, AssigningAnotherHandleEndsTheOldSubscription) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  CallRecorder<DefaultChange> old;
  CallRecorder<DefaultChange> replacement;
  auto handle = RecordDefaultChanges(old);
  handle = RecordDefaultChanges(replacement);
  const DefaultChange expected{AudioDeviceDirection::Output, AudioDeviceRole::Default, known[1]};
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  ASSERT_TRUE(replacement.WaitForCall(expected));
  EXPECT_EQ(old.Count(expected), 0u);
}

TEST_P(AudioContract, EmptyCallbacksAreRefused) {
  EXPECT_THROW(AddDefaultAudioDeviceChangeCallback(nullptr), std::invalid_argument);
  EXPECT_THROW(AddAudioDeviceMuteUnmuteCallback(driver->KnownDevices(AudioDeviceDirection::Output)[0], nullptr),
               std::invalid_argument);
  EXPECT_THROW(AddAudioDevicePlugEventCallback(nullptr), std::invalid_argument);
}

// Ending a subscription from another thread returns only after a callback in flight has returned.
TEST_P(AudioContract, EndingASubscriptionWaitsForTheCallbackInFlight) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  Latch entered;
  Latch release;
  Latch left;
  std::atomic<bool> ended{false};
  std::atomic<bool> endedWhileInside{false};
  auto handle = std::make_unique<DefaultChangeCallbackHandle>(
      AddDefaultAudioDeviceChangeCallback([&](AudioDeviceDirection, AudioDeviceRole, const std::string&) {
        entered.Set();
        release.Wait();
        endedWhileInside = endedWhileInside || ended;
        left.Set();
      }));
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  ASSERT_TRUE(entered.Wait());
  std::thread ender([&] {
    handle.reset();
    ended = true;
  });
  // Gives a teardown that does not wait the time to return early; passing does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.Set();
  ender.join();
  ASSERT_TRUE(left.Wait());
  EXPECT_FALSE(endedWhileInside);
}

TEST_P(AudioContract, DroppingTheLastHandleInsideItsCallbackEndsTheSubscription) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  CallRecorder<DefaultChange> sentinel;
  const auto sentinelHandle = RecordDefaultChanges(sentinel);
  std::atomic<int> calls{0};
  Latch dropped;
  // The callback runs on another thread; the order between the two writes of `handle` goes through
  // the audio service, which a race detector cannot see, so both take the mutex.
  std::mutex handleMutex;
  DefaultChangeCallbackHandle handle;
  {
    std::scoped_lock lock(handleMutex);
    handle = AddDefaultAudioDeviceChangeCallback([&](AudioDeviceDirection, AudioDeviceRole, const std::string&) {
      ++calls;
      std::scoped_lock callbackLock(handleMutex);
      handle = DefaultChangeCallbackHandle();
      dropped.Set();
    });
  }
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[1]);
  ASSERT_TRUE(dropped.Wait()) << "the callback did not return from ending its own subscription";
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  ASSERT_TRUE(sentinel.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, known[0]}));
  EXPECT_EQ(calls, 1);
}

// Where the machine keeps no mute (Wine), only that every known endpoint takes the calls.
TEST_P(AudioContract, MuteAndUnmuteEveryKnownEndpoint) {
  const bool kept = driver->CannotShowMuteElsewhere().empty();
  for (const AudioDeviceDirection direction : kDirections) {
    for (const std::string& id : driver->KnownDevices(direction)) {
      SCOPED_TRACE(id);
      if (!kept) {
        EXPECT_NO_THROW(MuteAudioDevice(id));
        EXPECT_NO_THROW(IsAudioDeviceMuted(id));
        EXPECT_NO_THROW(UnmuteAudioDevice(id));
        continue;
      }
      MuteAudioDevice(id);
      EXPECT_TRUE(IsAudioDeviceMuted(id));
      EXPECT_TRUE(driver->MuteElsewhere(id));
      UnmuteAudioDevice(id);
      EXPECT_FALSE(IsAudioDeviceMuted(id));
      EXPECT_FALSE(driver->MuteElsewhere(id));
      driver->SetMuteElsewhere(id, true);
      EXPECT_TRUE(Eventually([&] { return IsAudioDeviceMuted(id); }));
    }
  }
}

TEST_P(AudioContract, MuteOfAnUnknownEndpointFails) {
  EXPECT_THROW(IsAudioDeviceMuted(kUnknownOutput), device_error);
  EXPECT_THROW(MuteAudioDevice(kUnknownInput), device_error);
}

TEST_P(AudioContract, MuteChangesReachTheEndpointsSubscription) {
  if (const std::string why = driver->CannotShowMuteElsewhere(); !why.empty()) GTEST_SKIP() << why;
  for (const AudioDeviceDirection direction : kDirections) {
    const std::string id = driver->KnownDevices(direction)[0];
    SCOPED_TRACE(id);
    CallRecorder<bool> calls;
    const auto handle = RecordMute(calls, id);
    driver->SetMuteElsewhere(id, true);
    ASSERT_TRUE(calls.WaitForCall(true));
    UnmuteAudioDevice(id);
    ASSERT_TRUE(calls.WaitFor([](const std::vector<bool>& seen) {
      return std::find(std::find(seen.begin(), seen.end(), true), seen.end(), false) != seen.end();
    }));
  }
}

TEST_P(AudioContract, PluggedDevicesAreReportedPerEndpoint) {
  if (const std::string why = driver->CannotShowPlugging(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    const char* name;
    bool input;
    bool output;
  };
  for (const Row& row : {Row{"VelloranPlugBoth", true, true}, Row{"VelloranPlugOutput", false, true},
                         Row{"VelloranPlugInput", true, false}}) {
    SCOPED_TRACE(row.name);
    CallRecorder<PlugEvent> events;
    const auto handle = RecordPlugEvents(events);
    const std::vector<std::string> ids = driver->PlugDevice(row.name, row.input, row.output);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(row.input) + static_cast<std::size_t>(row.output));
    for (const std::string& id : ids) {
      ASSERT_TRUE(events.WaitForCall(Added(id))) << id;
      const AudioDeviceDirection direction =
          id.rfind("input/", 0) == 0 ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
      EXPECT_EQ(GetAudioDeviceList(direction).count(id), 1u) << id;
      EXPECT_EQ(GetAudioDeviceState(id), AudioDeviceState::Connected) << id;
    }

    driver->UnplugDevice(row.name);
    for (const std::string& id : ids) {
      ASSERT_TRUE(events.WaitForCall(Removed(id))) << id;
      EXPECT_EQ(GetAudioDeviceState(id), AudioDeviceState::DeviceNotPresent) << id;
    }
    // Devices present at subscription are not reported; each endpoint comes once, then goes once.
    const std::vector<PlugEvent> seen = events.Calls();
    ASSERT_EQ(seen.size(), 2 * ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(seen[i].event, AudioDevicePlugEvent::Added);
      EXPECT_EQ(seen[ids.size() + i].event, AudioDevicePlugEvent::Removed);
    }
    std::set<std::string> added;
    std::set<std::string> removed;
    for (const PlugEvent& event : seen) {
      (event.event == AudioDevicePlugEvent::Added ? added : removed).insert(event.id);
    }
    EXPECT_EQ(added, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(removed, added);
  }
}
