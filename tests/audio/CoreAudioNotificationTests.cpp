// The CoreAudio layer's subscriptions on the simulated service: what each notification reports,
// errors inside notifications, teardown against notifications in flight, and plug-event order.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "AudioDevices.h"
#include "CallRecorder.h"
#include "SimMachine.h"
#include "SimNotifications.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using SimDevices::Device;
using SimDevices::InputID;
using SimDevices::OutputID;

namespace {

// The four endpoints present at the start are input/Three, output/Three, input/Four and
// output/Four, since each device gets one output and one input stream. Device 3 is the default
// both ways, so a test that moves a default to 4 makes a real change.
class CoreAudioNotifications : public testing::Test {
 protected:
  void SetUp() override {
    CoreAudioSim::Reset();
    CoreAudioSim::AddDevice(Device(3, "Three", 1, 1));
    CoreAudioSim::AddDevice(Device(4, "Four", 1, 1));
    CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
    CoreAudioSim::SetDefaultDevice(Direction::Input, 3);
  }
  void TearDown() override {
    // Comes before the wait because a test that stops at a failed ASSERT while notifications are
    // held would leave the wait with something that cannot finish.
    CoreAudioSim::ReleaseNotifications();
    EXPECT_TRUE(CoreAudioSim::WaitForNotifications());
    // Counted after the wait, since a notification still being handled may hold strings. The test
    // body's own handles are gone by now.
    EXPECT_EQ(CoreAudioSim::LiveStringCount(), 0u) << "strings from the service were not released";
  }
};

// Builds an expected record. The id is the full endpoint ID with its prefix, as in "output/Four",
// and the role is Default because the tests expect no other.
DefaultChange Output(const std::string& id) { return {AudioDeviceDirection::Output, AudioDeviceRole::Default, id}; }
DefaultChange Input(const std::string& id) { return {AudioDeviceDirection::Input, AudioDeviceRole::Default, id}; }

}  // namespace

TEST_F(CoreAudioNotifications, EachDefaultChangeReportsItsDirectionOnce) {
  CallRecorder<DefaultChange> calls;
  // Declared after the recorder, so it is destroyed first and the subscription ends before the
  // object it records into goes away.
  const auto handle = RecordDefaultChanges(calls);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
  // Draining after each change fixes the recorded order; changes made back to back could be read
  // or delivered together.
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetDefaultDevice(Direction::Input, 4);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // Taking the default away is a change too. With no device there is no UID, so the reported ID is
  // the bare prefix "output/".
  CoreAudioSim::SetDefaultDevice(Direction::Output, kAudioObjectUnknown);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  const std::vector<DefaultChange> expected = {Output("output/Four"), Input("input/Four"), Output("output/")};
  // Comparing the whole list also catches a second call for one change, or a call for the
  // direction that did not change.
  EXPECT_EQ(calls.Calls(), expected);
}

// The HAL notifies on the main run loop until the process sets its run loop to NULL, and no run loop
// ever runs on the plugin's main thread: the layer's set is what makes any notification arrive.
TEST_F(CoreAudioNotifications, DefaultChangesArriveOnlyOnceTheHALNotifiesOnItsOwnThread) {
  CallRecorder<DefaultChange> calls;
  const auto handle = RecordDefaultChanges(calls);
  // Null is the wanted value here: it is what the subscription above had to set for the next
  // change to arrive.
  EXPECT_EQ(CoreAudioSim::NotificationRunLoop(), nullptr);
  CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
  ASSERT_TRUE(calls.WaitForCall(Output("output/Four")));

  // As in a process that never set it: the change reaches no subscriber.
  CoreAudioSim::SkipRunLoopSet(true);
  // The default does go back to 3, but no record of "output/Three" may appear in the final list.
  CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SkipRunLoopSet(false);
  // The same subscription hears this change, which shows that the silence before it came from the
  // run loop and not from a lost subscriber.
  CoreAudioSim::SetDefaultDevice(Direction::Input, 4);
  ASSERT_TRUE(calls.WaitForCall(Input("input/Four")));
  EXPECT_EQ(calls.Calls(), (std::vector<DefaultChange>{Output("output/Four"), Input("input/Four")}));
}

TEST_F(CoreAudioNotifications, TheRunLoopIsSetOncePerProcess) {
  const auto defaults =
      AddDefaultAudioDeviceChangeCallback([](AudioDeviceDirection, AudioDeviceRole, const std::string&) {});
  const auto mute = AddAudioDeviceMuteUnmuteCallback("output/Three", [](bool) {});
  const auto plug = AddAudioDevicePlugEventCallback([](AudioDevicePlugEvent, const std::string&) {});
  // Three subscriptions of three kinds are alive at this point, yet the count is 1 and not 3.
  EXPECT_EQ(CoreAudioSim::RunLoopSetCount(), 1u);
  EXPECT_EQ(CoreAudioSim::NotificationRunLoop(), nullptr);
}

// Listeners only hand the call on: the subscriber runs on the layer's notification thread, never on
// the service's, so a subscriber waiting on its own lock cannot hold up the service.
TEST_F(CoreAudioNotifications, SubscribersAreCalledOnTheLayersThreadNotTheServices) {
  // Written by the service's listener and by the subscriber on different threads and read by the
  // test, so every access after registration holds the mutex.
  struct Seen {
    std::mutex mutex;
    std::thread::id service;
    std::thread::id subscriber;
  } seen;
  // Captures nothing, so it converts to the plain function pointer the CoreAudio call takes; the
  // record travels through the client pointer instead.
  const auto serviceListener = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) -> OSStatus {
    auto* record = static_cast<Seen*>(client);
    std::lock_guard<std::mutex> lock(record->mutex);
    record->service = std::this_thread::get_id();
    return noErr;
  };
  const AudioObjectPropertyAddress address = {kAudioHardwarePropertyDefaultOutputDevice,
                                              kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Registered directly with the service, past the layer, to learn which thread the service
  // delivers on.
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, serviceListener, &seen), noErr);
  Latch called;
  const auto handle =
      AddDefaultAudioDeviceChangeCallback([&](AudioDeviceDirection, AudioDeviceRole, const std::string&) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.subscriber = std::this_thread::get_id();
        called.Set();
      });
  CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
  // The latch shows that the subscriber has run, and the wait below covers the direct listener.
  // Both IDs must be in place before they are compared.
  ASSERT_TRUE(called.Wait());
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // The service holds a raw pointer to the local record, so the listener has to go before the
  // record does. Removal takes the same address, function and client pointer as the registration.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, serviceListener, &seen), noErr);
  std::lock_guard<std::mutex> lock(seen.mutex);
  // A default-constructed ID stands for no thread. Without this check, a listener that never ran
  // would let the next comparison pass for the wrong reason.
  EXPECT_NE(seen.service, std::thread::id());
  EXPECT_NE(seen.subscriber, seen.service);
  EXPECT_NE(seen.subscriber, std::this_thread::get_id());
}

// A notification whose read fails, or whose callback throws, is skipped; the next one arrives.
TEST_F(CoreAudioNotifications, AFailingNotificationIsSkipped) {
  const std::pair<const char*, bool> rows[] = {{"read fails", true}, {"callback throws", false}};
  for (const auto& [name, readFails] : rows) {
    SCOPED_TRACE(name);
    // Puts the default back on 3 and drains that notification before subscribing, so it is not in
    // the row's record and the move to 4 is a change again.
    CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    CallRecorder<DefaultChange> calls;
    // True only in the throwing row. The exchange below clears it, so the first call throws and
    // the second returns normally.
    std::atomic<bool> throwNext{!readFails};
    const auto handle = AddDefaultAudioDeviceChangeCallback(
        [&](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& id) {
          // Recorded before the throw, which is why the throwing row still expects "output/Four"
          // in its list.
          calls.Record({direction, role, id});
          if (throwNext.exchange(false)) throw std::runtime_error("subscriber fault");
        });
    if (readFails) {
      // Set after subscribing, so the subscription itself succeeds and the failure meets the read
      // made for the notification.
      CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                             kAudioObjectPropertyScopeGlobal, kAudioHardwareBadObjectError);
    }
    CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    // Cleared only once the first notification is done; clearing sooner could let its read succeed
    // and report "output/Four".
    CoreAudioSim::ClearFailures();
    CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
    ASSERT_TRUE(calls.WaitForCall(Output("output/Three")));
    // A failed read never reaches the callback, so that row sees just the move back to 3. A
    // throwing callback was called, so its row sees 4 and then 3.
    const std::vector<DefaultChange> expected =
        readFails ? std::vector<DefaultChange>{Output("output/Three")}
                  : std::vector<DefaultChange>{Output("output/Four"), Output("output/Three")};
    EXPECT_EQ(calls.Calls(), expected);
  }
}

TEST_F(CoreAudioNotifications, MuteChangesReportTheStateReadAtThatMoment) {
  CallRecorder<bool> output;
  CallRecorder<bool> input;
  const auto outputHandle = RecordMute(output, "output/Three");
  const auto inputHandle = RecordMute(input, "input/Three");
  // The first change goes through the layer and the second straight to the service; the subscriber
  // hears of both.
  MuteAudioDevice("output/Three");
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetMute(3, Direction::Output, false);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // Another device's mute must stay out of the record: the output list ends at true, false. The
  // input subscription on device 3 stays empty because just the output side was muted.
  CoreAudioSim::SetMute(4, Direction::Output, true);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_EQ(output.Calls(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(input.Calls().empty());
}

// The window the service leaves open: a notification taken for delivery before the subscription
// ended still runs afterwards. It must call nothing, and must not touch the freed subscription or
// subscriber (AddressSanitizer reports it if it does).
TEST_F(CoreAudioNotifications, NotificationArrivingAfterTheEndCallsNothing) {
  using OnCall = std::function<void()>;
  // One row for each kind of subscription. The handles have different types, and shared_ptr<void>
  // holds them all while still running the right destructor, so resetting it ends the
  // subscription.
  struct Kind {
    const char* name;
    std::function<std::shared_ptr<void>(OnCall)> subscribe;
    std::function<void()> change;
  };
  const Kind kinds[] = {
      {"default",
       [](OnCall onCall) {
         // The inner lambda copies onCall, because the parameter is gone once subscribe returns
         // while the subscription lives on.
         return std::make_shared<DefaultChangeCallbackHandle>(AddDefaultAudioDeviceChangeCallback(
             [onCall](AudioDeviceDirection, AudioDeviceRole, const std::string&) { onCall(); }));
       },
       [] { CoreAudioSim::SetDefaultDevice(Direction::Output, 4); }},
      {"mute",
       [](OnCall onCall) {
         return std::make_shared<MuteCallbackHandle>(
             AddAudioDeviceMuteUnmuteCallback("output/Three", [onCall](bool) { onCall(); }));
       },
       [] { CoreAudioSim::SetMute(3, Direction::Output, true); }},
      {"plug",
       [](OnCall onCall) {
         return std::make_shared<AudioDevicePlugEventCallbackHandle>(
             AddAudioDevicePlugEventCallback([onCall](AudioDevicePlugEvent, const std::string&) { onCall(); }));
       },
       [] { CoreAudioSim::AddDevice(Device(9, "Nine", 1, 0)); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Runs again for each row so that the default, mute state or device changed by the row before
    // does not carry over.
    SetUp();
    std::atomic<int> lateCalls{0};
    auto subscriber = std::make_unique<int>(0);
    // Captures the subscriber's raw address without owning it, so a late call would write to freed
    // memory and not just raise the count.
    auto handle = kind.subscribe([&lateCalls, state = subscriber.get()] {
      ++lateCalls;
      ++*state;
    });
    CoreAudioSim::HoldNotifications();
    kind.change();
    // The notification must already be taken for delivery before the handle goes. Without this
    // wait the subscription could end first, and the window under test would never open.
    ASSERT_TRUE(CoreAudioSim::WaitForHeldNotification());
    handle.reset();
    subscriber.reset();
    // Released only after both the subscription and the subscriber are gone, so the held
    // notification runs with nothing left to call.
    CoreAudioSim::ReleaseNotifications();
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    EXPECT_EQ(lateCalls, 0);
  }
}

// When the service refuses to remove a listener it keeps calling it; the ended subscription must
// stay silent and its memory untouched.
TEST_F(CoreAudioNotifications, RefusedRemovalLeavesAListenerThatDoesNothing) {
  const auto listeners = [] {
    return CoreAudioSim::ListenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                       kAudioObjectPropertyScopeGlobal);
  };
  // Later counts are compared with this one, so a listener that was there beforehand does not
  // matter.
  const std::size_t before = listeners();
  std::atomic<int> lateCalls{0};
  auto subscriber = std::make_unique<int>(0);
  auto handle = std::make_unique<DefaultChangeCallbackHandle>(AddDefaultAudioDeviceChangeCallback(
      [&lateCalls, state = subscriber.get()](AudioDeviceDirection, AudioDeviceRole, const std::string&) {
        ++lateCalls;
        ++*state;
      }));
  // Set after the subscription was made, so adding the listener succeeded and the failure meets
  // its removal.
  CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kAudioObjectPropertyScopeGlobal, kAudioHardwareIllegalOperationError);
  handle.reset();
  subscriber.reset();
  // Cleared before the next change so that reads work again: the silence must come from the ended
  // subscription, not from a notification skipped because its read failed.
  CoreAudioSim::ClearFailures();
  EXPECT_EQ(listeners(), before + 1) << "the service kept the listener";
  CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_EQ(lateCalls, 0);
}

TEST_F(CoreAudioNotifications, EndingASubscriptionRemovesItsListeners) {
  struct Watched {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
  };
  const Watched watched[] = {
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal},
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal},
      {4, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput},
      {kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal},
  };
  std::vector<std::size_t> before;
  for (const Watched& w : watched) before.push_back(CoreAudioSim::ListenerCount(w.object, w.selector, w.scope));
  {
    const auto defaults =
        AddDefaultAudioDeviceChangeCallback([](AudioDeviceDirection, AudioDeviceRole, const std::string&) {});
    const auto mute = AddAudioDeviceMuteUnmuteCallback("input/Four", [](bool) {});
    const auto plug = AddAudioDevicePlugEventCallback([](AudioDevicePlugEvent, const std::string&) {});
    // The device list also has the layer's own listener, which moves listeners to devices that
    // come back under new numbers.
    for (std::size_t i = 0; i < std::size(watched); ++i) {
      EXPECT_GE(CoreAudioSim::ListenerCount(watched[i].object, watched[i].selector, watched[i].scope),
                before[i] + 1);
    }
  }
  for (std::size_t i = 0; i < std::size(watched); ++i) {
    EXPECT_EQ(CoreAudioSim::ListenerCount(watched[i].object, watched[i].selector, watched[i].scope), before[i]);
  }
}

// --- Plug events ---

TEST_F(CoreAudioNotifications, AddedComeBeforeRemovedAscendingInputFirst) {
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  // One device-list change: 3 and 4 go, 9 and 7 come (listed in that order), 2 is output only.
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(R"({"devices": [
      {"number": 9, "uid": "Nine", "output": {"streams": 1}, "input": {"streams": 1}},
      {"number": 7, "uid": "Seven", "output": {"streams": 1}, "input": {"streams": 2}},
      {"number": 2, "uid": "Two", "output": {"streams": 1}}]})"));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // Sorted by device number, not by UID or list position: 2, 7, 9 added, then 3, 4 removed. Device
  // 2 has no input and gives one event; device 7 has two input streams but still one input ID.
  const std::vector<PlugEvent> expected = {
      Added(OutputID("Two")),    Added(InputID("Seven")),   Added(OutputID("Seven")),
      Added(InputID("Nine")),    Added(OutputID("Nine")),   Removed(InputID("Three")),
      Removed(OutputID("Three")), Removed(InputID("Four")), Removed(OutputID("Four")),
  };
  EXPECT_EQ(events.Calls(), expected);
}

// Identity is the device ID, not the number: another device under a freed number is one device
// leaving and another coming.
TEST_F(CoreAudioNotifications, ADeviceUnderAFreedNumberIsAnotherDevice) {
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  CoreAudioSim::HoldNotifications();
  CoreAudioSim::RemoveDevice(4);
  ASSERT_TRUE(CoreAudioSim::WaitForHeldNotification());
  CoreAudioSim::AddDevice(Device(4, "Replacement", 1, 0));
  CoreAudioSim::ReleaseNotifications();
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::RemoveDevice(4);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  const std::vector<PlugEvent> expected = {Added(OutputID("Replacement")), Removed(InputID("Four")),
                                           Removed(OutputID("Four")), Removed(OutputID("Replacement"))};
  EXPECT_EQ(events.Calls(), expected);
}

// A failed read of the device list says nothing of the devices: no device seems to leave, and the
// next good read tells what came meanwhile.
TEST_F(CoreAudioNotifications, AFailedDeviceListReadReportsNothingAndTheNextReadCatchesUp) {
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                         kAudioHardwareUnspecifiedError);
  CoreAudioSim::AddDevice(Device(8, "Eight", 1, 0));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_TRUE(events.Calls().empty()) << "a failed read is no device leaving";
  CoreAudioSim::ClearFailures();
  CoreAudioSim::AddDevice(Device(9, "Nine", 0, 1));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_EQ(events.Calls(), (std::vector<PlugEvent>{Added(OutputID("Eight")), Added(InputID("Nine"))}));
}

TEST_F(CoreAudioNotifications, PlugCallbackCanEndItsOwnSubscription) {
  std::vector<PlugEvent> seen;
  // Created empty and assigned afterwards, so the callback can capture it by reference and replace
  // it from inside a call.
  AudioDevicePlugEventCallbackHandle handle;
  handle = AddAudioDevicePlugEventCallback([&](AudioDevicePlugEvent event, const std::string& id) {
    seen.push_back({event, id});
    // Assigning an empty handle ends the subscription while its own callback is running, so ending
    // must not wait for that call to finish. The event is stored first, and nothing follows this
    // line.
    handle = AudioDevicePlugEventCallbackHandle();
  });
  CoreAudioSim::AddDevice(Device(8, "Eight", 1, 1));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::RemoveDevice(8);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // Device 8 brings an input and an output event, input first. The callback ends the subscription
  // on the first, so output/Eight and the later removals are dropped.
  EXPECT_EQ(seen, (std::vector<PlugEvent>{Added(InputID("Eight"))}))
      << "the rest of the notification and later ones belong to an ended subscription";
}

// With several delivery threads, device-list notifications overlap; handled one at a time, every
// endpoint comes exactly once. (Devices only come here: one leaving while a notification reads it
// may lose its IDs, which the platform's reads cannot rule out.)
TEST_F(CoreAudioNotifications, OverlappingDeviceListNotificationsAreHandledOneAtATime) {
  CoreAudioSim::SetDeliveryThreads(4);
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  // Numbers 100 to 139, clear of the fixture's 3 and 4.
  constexpr AudioObjectID kFirst = 100;
  constexpr AudioObjectID kCount = 40;
  for (AudioObjectID number = kFirst; number < kFirst + kCount; ++number) {
    // No wait between the additions, so that several device-list notifications can be under way at
    // once.
    CoreAudioSim::AddDevice(Device(number, "Device" + std::to_string(number), 1, 1));
  }
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // A machine with no devices, so everything leaves in one change. The wait before it lets all
  // additions be reported first.
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON("{}"));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  // Grouped by ID because what is checked is each endpoint's own history, not the order between
  // endpoints.
  std::map<std::string, std::vector<AudioDevicePlugEvent>> seen;
  for (const PlugEvent& event : events.Calls()) seen[event.id].push_back(event.event);
  // 40 new devices with two endpoints each, plus the fixture's four: 84 IDs.
  EXPECT_EQ(seen.size(), 2 * kCount + 4);
  for (const auto& [id, sequence] : seen) {
    const bool fixture = id.find("Three") != std::string::npos || id.find("Four") != std::string::npos;
    // The fixture's endpoints were there before the subscription, so they only leave. The others
    // come once and leave once; a doubled report would show as Added, Added, Removed.
    const std::vector<AudioDevicePlugEvent> expected =
        fixture ? std::vector<AudioDevicePlugEvent>{AudioDevicePlugEvent::Removed}
                : std::vector<AudioDevicePlugEvent>{AudioDevicePlugEvent::Added, AudioDevicePlugEvent::Removed};
    EXPECT_EQ(sequence, expected) << id;
  }
}

// --- Devices that come back under new numbers, and a restarted service ---

namespace {

AudioObjectID NumberOf(const std::string& uid) {
  for (const auto& device : CoreAudioSim::Devices()) {
    if (device.uid == uid) return device.number;
  }
  return kAudioObjectUnknown;
}

}  // namespace

// A replugged device returns under a new number with its UID: the subscription follows the UID,
// whether the device returns in one step or the device file renumbers it.
TEST_F(CoreAudioNotifications, AMuteSubscriptionFollowsItsDeviceAcrossAReplug) {
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"replugged", [] { CoreAudioSim::ReplugDevice(NumberOf("Three")); }},
      {"renumbered by the device file", [] {
         ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(R"({"defaultOutput": 40, "devices": [
             {"number": 4, "uid": "Four", "output": {"streams": 1, "mute": 0}},
             {"number": 40, "uid": "Three", "output": {"streams": 1, "mute": 0}}]})"));
       }},
  };
  for (const auto& [name, replug] : rows) {
    SCOPED_TRACE(name);
    SetUp();
    CallRecorder<bool> calls;
    const auto handle = RecordMute(calls, "output/Three");
    const AudioObjectID before = NumberOf("Three");
    replug();
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    ASSERT_NE(NumberOf("Three"), before);
    CoreAudioSim::SetMute(NumberOf("Three"), Direction::Output, true);
    ASSERT_TRUE(calls.WaitForCall(true));
    EXPECT_TRUE(IsAudioDeviceMuted("output/Three"));
    EXPECT_EQ(CoreAudioSim::ListenerCount(before, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput), 0u)
        << "the listener on the old number is gone";
  }
}

// When the device comes (or comes back), the subscriber is told its mute if that is not what it
// was last told: a device unplugged muted may return unmuted.
TEST_F(CoreAudioNotifications, AMuteSubscriptionMadeWhileItsDeviceIsAbsentStartsWhenItComes) {
  CallRecorder<bool> calls;
  const auto handle = RecordMute(calls, "output/Later");
  CoreAudioSim::AddDevice(Device(9, "Later", 1, 0));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetMute(9, Direction::Output, true);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::RemoveDevice(9);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::AddDevice(Device(10, "Later", 1, 0));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetMute(10, Direction::Output, true);
  ASSERT_TRUE(calls.WaitForSize(4));
  EXPECT_EQ(calls.Calls(), (std::vector<bool>{false, true, false, true}));
}

// Plug events compare device IDs, not numbers: a device that left and came back between two reads
// did not change the set of endpoints; in two steps it is removed, then added.
TEST_F(CoreAudioNotifications, AReplugIsReportedByIDs) {
  CallRecorder<PlugEvent> events;
  const auto handle = RecordPlugEvents(events);
  CoreAudioSim::ReplugDevice(4);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_TRUE(events.Calls().empty());
  CoreAudioSim::RemoveDevice(NumberOf("Four"));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::AddDevice(Device(50, "Four", 1, 1));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  const std::vector<PlugEvent> expected = {Removed(InputID("Four")), Removed(OutputID("Four")),
                                           Added(InputID("Four")), Added(OutputID("Four"))};
  EXPECT_EQ(events.Calls(), expected);
}

// A restart drops every listener and renumbers every device. The layer adds its listeners again,
// reports a default that changed meanwhile, and tells connection subscribers false, then true.
TEST_F(CoreAudioNotifications, EverySubscriptionWorksAgainAfterTheServiceRestarts) {
  CallRecorder<DefaultChange> defaults;
  CallRecorder<bool> mute;
  CallRecorder<PlugEvent> plug;
  CallRecorder<bool> service;
  const auto defaultsHandle = RecordDefaultChanges(defaults);
  const auto muteHandle = RecordMute(mute, "output/Three");
  const auto plugHandle = RecordPlugEvents(plug);
  const auto serviceHandle = RecordServiceChanges(service);

  // The default changes while the restart is under way, when no listener is left to hear it.
  CoreAudioSim::HoldNotifications();
  CoreAudioSim::RestartService();
  ASSERT_TRUE(CoreAudioSim::WaitForHeldNotification());
  CoreAudioSim::SetDefaultDevice(Direction::Output, NumberOf("Four"));
  CoreAudioSim::ReleaseNotifications();
  ASSERT_TRUE(service.WaitForSize(2));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_EQ(service.Calls(), (std::vector<bool>{false, true}));
  EXPECT_EQ(defaults.Calls(), (std::vector<DefaultChange>{Output("output/Four")}));

  CoreAudioSim::SetDefaultDevice(Direction::Input, NumberOf("Four"));
  CoreAudioSim::SetMute(NumberOf("Three"), Direction::Output, true);
  CoreAudioSim::AddDevice(Device(70, "Seventy", 1, 0));
  ASSERT_TRUE(defaults.WaitForCall(Input("input/Four")));
  ASSERT_TRUE(mute.WaitForCall(true));
  ASSERT_TRUE(plug.WaitForCall(Added(OutputID("Seventy"))));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  EXPECT_EQ(plug.Calls(), (std::vector<PlugEvent>{Added(OutputID("Seventy"))})) << "renumbering is no plug event";
  EXPECT_EQ(service.Calls().size(), 2u);
}

// Whether or not the service keeps the restart listener across a restart, the next restart is heard
// too, once: each tells connection subscribers false, then true, and subscriptions work after it.
TEST_F(CoreAudioNotifications, EveryRestartIsHeardOnce) {
  for (const auto kind : {CoreAudioSim::RestartListeners::Kept, CoreAudioSim::RestartListeners::HearItAndGo}) {
    SCOPED_TRACE(kind == CoreAudioSim::RestartListeners::Kept ? "restart listener kept" : "restart listener dropped");
    SetUp();
    CallRecorder<bool> mute;
    CallRecorder<bool> service;
    const auto muteHandle = RecordMute(mute, "output/Three");
    const auto serviceHandle = RecordServiceChanges(service);
    for (std::size_t restart = 1; restart <= 3; ++restart) {
      CoreAudioSim::RestartService(kind);
      ASSERT_TRUE(service.WaitForSize(2u * restart)) << "restart " << restart;
      ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    }
    EXPECT_EQ(service.Calls(), (std::vector<bool>{false, true, false, true, false, true}));
    CoreAudioSim::SetMute(NumberOf("Three"), Direction::Output, true);
    EXPECT_TRUE(mute.WaitForCall(true));
  }
}

// A listener the service refuses to add (or a device whose controls cannot be told) does not fail
// the subscription, which the contract makes all the same: it is added again when the device list
// changes or the service restarts, and the subscriber is told from then on.
TEST_F(CoreAudioNotifications, ARefusedListenerIsAddedAgainWhenTheDevicesChange) {
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"a device comes", [] { CoreAudioSim::AddDevice(Device(9, "Nine", 1, 0)); }},
      {"the service restarts", [] { CoreAudioSim::RestartService(); }},
  };
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    SetUp();
    CoreAudioSim::FailWith(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                           kAudioObjectPropertyScopeGlobal, kAudioHardwareNotRunningError);
    CoreAudioSim::FailWith(3, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput,
                           kAudioHardwareIllegalOperationError);
    CallRecorder<DefaultChange> defaults;
    CallRecorder<bool> mute;
    std::optional<DefaultChangeCallbackHandle> defaultsHandle;
    std::optional<MuteCallbackHandle> muteHandle;
    ASSERT_NO_THROW(defaultsHandle = RecordDefaultChanges(defaults));
    ASSERT_NO_THROW(muteHandle = RecordMute(mute, "output/Three"));
    CoreAudioSim::ClearFailures();
    change();
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
    CoreAudioSim::SetDefaultDevice(Direction::Output, NumberOf("Four"));
    CoreAudioSim::SetMute(NumberOf("Three"), Direction::Output, true);
    ASSERT_TRUE(defaults.WaitForCall(Output("output/Four")));
    ASSERT_TRUE(mute.WaitForCall(true));
  }
}

// Channel mutes are listened to where the main element has none; each change tells the endpoint's
// mute, which is on once every channel is muted.
TEST_F(CoreAudioNotifications, AChannelMuteChangeReachesTheEndpointsSubscription) {
  auto device = Device(9, "Interface", 1, 0);
  device.output.mute.reset();
  device.output.channelMutes = {false, false};
  CoreAudioSim::AddDevice(device);
  CallRecorder<bool> calls;
  const auto handle = RecordMute(calls, "output/Interface");
  CoreAudioSim::SetElementMute(9, Direction::Output, 1, true);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetElementMute(9, Direction::Output, 2, true);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetElementMute(9, Direction::Output, 1, false);
  ASSERT_TRUE(calls.WaitForSize(3));
  EXPECT_EQ(calls.Calls(), (std::vector<bool>{false, true, false}));
}

// The endpoint's volume is its loudest channel's: a channel that stays below it changes nothing.
TEST_F(CoreAudioNotifications, AChannelVolumeChangeIsToldWhenItChangesTheEndpointsVolume) {
  auto device = Device(9, "Interface", 1, 0);
  device.output.channelVolumes = {0.5f, 0.3f};
  CoreAudioSim::AddDevice(device);
  CallRecorder<float> calls;
  const auto handle =
      AddAudioDeviceVolumeCallback("output/Interface", [&calls](float volume) { calls.Record(volume); });
  for (const auto& [channel, volume] : {std::pair<UInt32, float>{2, 0.4f}, {1, 0.6f}, {2, 0.9f}}) {
    CoreAudioSim::SetElementVolume(9, Direction::Output, channel, volume);
    ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  }
  ASSERT_TRUE(calls.WaitForSize(2));
  EXPECT_EQ(calls.Calls(), (std::vector<float>{0.6f, 0.9f}));
}

TEST_F(CoreAudioNotifications, AVolumeSubscriptionMadeWhileItsDeviceIsAbsentStartsWhenItComes) {
  CallRecorder<float> calls;
  const auto handle = AddAudioDeviceVolumeCallback("output/Later", [&calls](float volume) { calls.Record(volume); });
  auto device = Device(9, "Later", 1, 0);
  device.output.volume = 0.5f;
  CoreAudioSim::AddDevice(device);
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  CoreAudioSim::SetElementVolume(9, Direction::Output, kAudioObjectPropertyElementMain, 0.25f);
  ASSERT_TRUE(calls.WaitForCall(0.25f));
  EXPECT_EQ(calls.Calls().front(), 0.5f) << "the volume it found when the device came";
}
