// What every audio backend promises through AudioDevices.h, checked through the public API and a
// driver that changes the machine "from elsewhere". Notifications are asynchronous: tests wait for
// them with a timeout, and check that something did not happen only once a later change was seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "AudioBackendDriver.h"
#include "CallRecorder.h"
#include "DeviceID.h"
#include "Notifier.h"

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

// What a call gave, or the error it threw, as text to compare.
template <typename Call>
std::string Outcome(Call call) {
  try {
    return call();
  } catch (const device_not_available_error&) {
    return "device_not_available_error";
  } catch (const operation_not_supported_error&) {
    return "operation_not_supported_error";
  } catch (const device_error&) {
    return "device_error";
  }
}

}  // namespace

TEST_P(AudioContract, ListsEveryKnownEndpointUnderItsDirection) {
  for (const AudioDeviceDirection direction : kDirections) {
    SCOPED_TRACE(Word(direction));
    const auto devices = GetAudioDeviceList(direction);
    for (const auto& [id, info] : devices) {
      EXPECT_EQ(info.id, id);
      EXPECT_EQ(info.direction, direction);
      EXPECT_EQ(id, MakeDeviceID(direction, SplitDeviceID(id).uid)) << id;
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

// An ID of another form names what the direction word and UID it splits into name: input only for
// an exact "input" before the first "/", output for anything else; the UID is what follows.
TEST_P(AudioContract, AMalformedIDNamesWhatItsDirectionAndUIDName) {
  const auto outputs = driver->KnownDevices(AudioDeviceDirection::Output);
  const auto inputs = driver->KnownDevices(AudioDeviceDirection::Input);
  const std::string outputUID = SplitDeviceID(outputs[0]).uid;
  const std::string inputUID = SplitDeviceID(inputs[0]).uid;
  struct Row {
    std::string id;
    std::string names;  // the well-formed ID it stands for
  };
  const Row rows[] = {
      {"Output/" + outputUID, outputs[0]},
      {"/" + outputUID, outputs[0]},
      {"Input/" + inputUID, "output/" + inputUID},
      {"INPUT/" + inputUID, "output/" + inputUID},
      {"inputs/" + inputUID, "output/" + inputUID},
      {"input", "input/input"},
      {"output", "output/output"},
      {"", "output/"},
  };
  const auto defaults = [] {
    return GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default) + " " +
           GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default);
  };
  // The defaults after setting each direction's default to the ID, from the second known devices.
  const auto defaultsAfterSetting = [&](const std::string& id) {
    std::string seen;
    for (const AudioDeviceDirection direction : kDirections) {
      driver->SetDefaultElsewhere(AudioDeviceDirection::Output, outputs[1]);
      driver->SetDefaultElsewhere(AudioDeviceDirection::Input, inputs[1]);
      EXPECT_TRUE(Eventually([&] { return defaults() == outputs[1] + " " + inputs[1]; }));
      SetDefaultAudioDeviceID(direction, AudioDeviceRole::Default, id);
      seen += Word(direction) + ": " + defaults() + "; ";
    }
    return seen;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.id + "\" as \"" + row.names + "\"");
    EXPECT_EQ(Outcome([&] { return std::to_string(static_cast<int>(GetAudioDeviceState(row.id))); }),
              Outcome([&] { return std::to_string(static_cast<int>(GetAudioDeviceState(row.names))); }));
    EXPECT_EQ(Outcome([&] { return std::string(IsAudioDeviceMuted(row.id) ? "muted" : "unmuted"); }),
              Outcome([&] { return std::string(IsAudioDeviceMuted(row.names) ? "muted" : "unmuted"); }));
    EXPECT_EQ(defaultsAfterSetting(row.id), defaultsAfterSetting(row.names));
  }
  // Not only alike: the first row names the known output, the third no input.
  EXPECT_EQ(GetAudioDeviceState(rows[0].id), AudioDeviceState::Connected);
  EXPECT_EQ(defaultsAfterSetting(rows[0].id),
            "output: " + outputs[0] + " " + inputs[1] + "; input: " + outputs[1] + " " + inputs[1] + "; ");
  EXPECT_EQ(defaultsAfterSetting(rows[2].id).find(inputs[0]), std::string::npos);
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

TEST_P(AudioContract, MuteOfAnEndpointThatIsNotThereIsNotAvailable) {
  for (const std::string& id : {kUnknownOutput, kUnknownInput, std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(IsAudioDeviceMuted(id), device_not_available_error);
    EXPECT_THROW(MuteAudioDevice(id), device_not_available_error);
    EXPECT_THROW(UnmuteAudioDevice(id), device_not_available_error);
  }
}

// --- Errors: what each call throws -------------------------------------------------------------

// Reads of the lists and the defaults never throw: what cannot be read is missing, or not present.
TEST_P(AudioContract, ListsAndDefaultsNeverThrow) {
  for (const AudioDeviceDirection direction : kDirections) {
    EXPECT_NO_THROW(GetAudioDeviceList(direction));
    for (const AudioDeviceRole role : {AudioDeviceRole::Default, AudioDeviceRole::Communication}) {
      EXPECT_NO_THROW(GetDefaultAudioDeviceID(direction, role));
    }
  }
  for (const std::string& id : {std::string(), kUnknownOutput, kUnknownInput, std::string("input")}) {
    EXPECT_NO_THROW(GetAudioDeviceState(id)) << id;
  }
}

// One endpoint whose state cannot be read is listed as not present; the list keeps the others.
// Asked alone, its state is not available.
TEST_P(AudioContract, AnEndpointWhoseStateCannotBeReadIsListedAsNotPresent) {
  if (const std::string why = driver->CannotFailStateReads(); !why.empty()) GTEST_SKIP() << why;
  for (const AudioDeviceDirection direction : kDirections) {
    const auto known = driver->KnownDevices(direction);
    SCOPED_TRACE(known[0]);
    driver->FailStateReads(known[0]);
    std::map<std::string, AudioDeviceInfo> devices;
    ASSERT_NO_THROW(devices = GetAudioDeviceList(direction));
    ASSERT_EQ(devices.count(known[0]), 1u);
    EXPECT_EQ(devices.at(known[0]).state, AudioDeviceState::DeviceNotPresent);
    EXPECT_FALSE(devices.at(known[0]).displayName.empty());
    for (std::size_t i = 1; i < known.size(); ++i) {
      ASSERT_EQ(devices.count(known[i]), 1u) << known[i];
      EXPECT_EQ(devices.at(known[i]).state, AudioDeviceState::Connected) << known[i];
    }
    EXPECT_THROW(GetAudioDeviceState(known[0]), device_not_available_error);
  }
}

TEST_P(AudioContract, SubscribingToAnEndpointThatIsNotThereIsNoError) {
  for (const std::string& id : {kUnknownOutput, kUnknownInput, std::string()}) {
    EXPECT_NO_THROW(AddAudioDeviceMuteUnmuteCallback(id, [](bool) {})) << id;
  }
}

// --- Threads: where the callbacks run ----------------------------------------------------------

// Every callback runs on the layer's one notification thread, never on the thread that subscribed
// or made the change.
TEST_P(AudioContract, CallbacksRunOnTheNotificationThread) {
  const auto outputs = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, outputs[0]);
  std::atomic<int> elsewhere{0};
  const auto check = [&] {
    if (!Notifier::Instance().OnNotificationThread()) ++elsewhere;
  };
  CallRecorder<DefaultChange> defaults;
  const auto defaultHandle =
      AddDefaultAudioDeviceChangeCallback([&](AudioDeviceDirection d, AudioDeviceRole r, const std::string& id) {
        check();
        defaults.Record({d, r, id});
      });
  CallRecorder<bool> mutes;
  const auto muteHandle = AddAudioDeviceMuteUnmuteCallback(outputs[1], [&](bool muted) {
    check();
    mutes.Record(muted);
  });
  CallRecorder<PlugEvent> plugs;
  const auto plugHandle = AddAudioDevicePlugEventCallback([&](AudioDevicePlugEvent event, const std::string& id) {
    check();
    plugs.Record({event, id});
  });

  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, outputs[1]);
  EXPECT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, outputs[1]}));
  if (driver->CannotShowMuteElsewhere().empty()) {
    MuteAudioDevice(outputs[1]);
    EXPECT_TRUE(mutes.WaitForCall(true));
    UnmuteAudioDevice(outputs[1]);
    EXPECT_TRUE(mutes.WaitForCall(false));
  }
  if (driver->CannotShowPlugging().empty()) {
    const auto ids = driver->PlugDevice("VelloranThreads", false, true);
    EXPECT_TRUE(plugs.WaitForCall(Added(ids[0])));
    driver->UnplugDevice("VelloranThreads");
    EXPECT_TRUE(plugs.WaitForCall(Removed(ids[0])));
  }
  EXPECT_EQ(elsewhere, 0);
}

// What a callback throws ends with that call: it and the other subscribers get the next change.
TEST_P(AudioContract, ACallbackThatThrowsLosesOnlyThatCall) {
  const auto known = driver->KnownDevices(AudioDeviceDirection::Output);
  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, known[0]);
  CallRecorder<DefaultChange> thrower;
  CallRecorder<DefaultChange> other;
  const auto throwerHandle =
      AddDefaultAudioDeviceChangeCallback([&](AudioDeviceDirection d, AudioDeviceRole r, const std::string& id) {
        thrower.Record({d, r, id});
        throw std::runtime_error("subscriber failed");
      });
  const auto otherHandle = RecordDefaultChanges(other);
  for (const std::string& id : {known[1], known[0]}) {
    const DefaultChange change{AudioDeviceDirection::Output, AudioDeviceRole::Default, id};
    driver->SetDefaultElsewhere(AudioDeviceDirection::Output, id);
    EXPECT_TRUE(other.WaitForCall(change)) << id;
    EXPECT_TRUE(thrower.WaitForCall(change)) << id;
  }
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
      EXPECT_EQ(GetAudioDeviceList(DeviceIDDirection(id)).count(id), 1u) << id;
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
