// The contract across a device's return and a restart of the audio service: every subscription
// keeps working, through the IDs it was made with. Runs where the driver can do both.
#include <gtest/gtest.h>

#include <algorithm>

#include "AudioBackendDriver.h"
#include "CallRecorder.h"
#include "ServiceEventsDriver.h"

using namespace Halvane::Audio;

namespace {

ServiceEventsDriver* ServiceEvents(AudioBackendDriver& driver) { return dynamic_cast<ServiceEventsDriver*>(&driver); }

}  // namespace

TEST_P(AudioContract, CallbacksArriveAfterTheAudioServiceRestarts) {
  ServiceEventsDriver* events = ServiceEvents(*driver);
  if (events == nullptr) GTEST_SKIP() << "this driver cannot restart the audio service";
  const auto outputs = driver->KnownDevices(AudioDeviceDirection::Output);
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, outputs[0]);
  CallRecorder<DefaultChange> defaults;
  CallRecorder<bool> mute;
  CallRecorder<PlugEvent> plug;
  CallRecorder<bool> service;
  const auto defaultsHandle = RecordDefaultChanges(defaults);
  const auto muteHandle = RecordMute(mute, outputs[0]);
  const auto plugHandle = RecordPlugEvents(plug);
  const auto serviceHandle = RecordServiceChanges(service);

  events->RestartServiceElsewhere();
  ASSERT_TRUE(service.WaitForSize(2));
  EXPECT_EQ(service.Calls(), (std::vector<bool>{false, true}));

  driver->SetDefaultElsewhere(AudioDeviceDirection::Output, outputs[1]);
  ASSERT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, outputs[1]}));
  driver->SetMuteElsewhere(outputs[0], true);
  ASSERT_TRUE(mute.WaitForCall(true));
  if (driver->CannotShowPlugging().empty()) {
    const auto ids = driver->PlugDevice("VelloranAfterRestart", false, true);
    ASSERT_TRUE(plug.WaitForCall(Added(ids[0])));
    driver->UnplugDevice("VelloranAfterRestart");
    ASSERT_TRUE(plug.WaitForCall(Removed(ids[0])));
  }
  EXPECT_EQ(service.Calls().size(), 2u) << "one restart, reported once";
}

TEST_P(AudioContract, AMuteSubscriptionFollowsItsDeviceAcrossAReplug) {
  ServiceEventsDriver* events = ServiceEvents(*driver);
  if (events == nullptr) GTEST_SKIP() << "this driver cannot replug a device";
  for (const AudioDeviceDirection direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
    const std::string id = driver->KnownDevices(direction)[1];
    SCOPED_TRACE(id);
    CallRecorder<bool> mute;
    const auto handle = RecordMute(mute, id);
    events->ReplugElsewhere(id);
    EXPECT_EQ(GetAudioDeviceList(direction).count(id), 1u);
    driver->SetMuteElsewhere(id, true);
    ASSERT_TRUE(mute.WaitForCall(true));
    EXPECT_TRUE(IsAudioDeviceMuted(id));
    UnmuteAudioDevice(id);
    ASSERT_TRUE(mute.WaitForCall(false));
  }
}
