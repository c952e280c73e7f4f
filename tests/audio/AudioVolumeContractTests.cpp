// Volume through AudioDevices.h on every backend: reads, sets, the balance of channels, and the
// subscription that tells each change once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "AudioBackendDriver.h"
#include "CallRecorder.h"
#include "ServiceEventsDriver.h"

using namespace Halvane::Audio;

namespace {

// Sound servers keep volume as an integer step of 1/65536, and may convert it on the way.
constexpr float kTolerance = 0.005f;

bool Near(float a, float b) { return std::fabs(a - b) <= kTolerance; }

bool NearAll(const std::vector<float>& seen, const std::vector<float>& expected) {
  if (seen.size() != expected.size()) return false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!Near(seen[i], expected[i])) return false;
  }
  return true;
}

std::string Text(const std::vector<float>& values) {
  std::string text = "{";
  for (const float value : values) text += (text.size() > 1 ? ", " : "") + std::to_string(value);
  return text + "}";
}

VolumeCallbackHandle RecordVolume(CallRecorder<float>& recorder, const std::string& id) {
  return AddAudioDeviceVolumeCallback(id, [&recorder](float volume) { recorder.Record(volume); });
}

// Waits for a call near the volume, after the calls already seen.
bool WaitForVolume(const CallRecorder<float>& recorder, float volume) {
  return recorder.WaitFor(
      [&](const std::vector<float>& calls) { return !calls.empty() && Near(calls.back(), volume); });
}

std::vector<std::string> AllKnown(AudioBackendDriver& driver) {
  std::vector<std::string> ids = driver.KnownDevices(AudioDeviceDirection::Output);
  for (const std::string& id : driver.KnownDevices(AudioDeviceDirection::Input)) ids.push_back(id);
  return ids;
}

}  // namespace

// Rows that change volume elsewhere run where the driver can.
#define SKIP_UNLESS_VOLUME_ELSEWHERE()                                      \
  if (const std::string why = driver->CannotShowVolumeElsewhere(); !why.empty()) GTEST_SKIP() << why

TEST_P(AudioContract, VolumeOfAnEndpointThatIsNotThereIsNotAvailable) {
  for (const std::string& id : {std::string(), std::string("output/velloran-no-such-device"),
                                std::string("input/velloran-no-such-device")}) {
    SCOPED_TRACE("\"" + id + "\"");
    EXPECT_THROW(GetAudioDeviceVolume(id), device_not_available_error);
    EXPECT_THROW(SetAudioDeviceVolume(id, 0.5f), device_not_available_error);
    EXPECT_NO_THROW(AddAudioDeviceVolumeCallback(id, [](float) {}));
  }
  EXPECT_THROW(AddAudioDeviceVolumeCallback(driver->KnownDevices(AudioDeviceDirection::Output)[0], nullptr),
               std::invalid_argument);
}

TEST_P(AudioContract, AnEndpointWithoutVolumeHasNoVolumeControl) {
  if (const std::string why = driver->CannotPlugWithoutVolume(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> ids = driver->PlugDeviceWithoutVolume("VelloranNoVolume");
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(Eventually([&] { return GetAudioDeviceState(id) == AudioDeviceState::Connected; }));
    EXPECT_THROW(GetAudioDeviceVolume(id), operation_not_supported_error);
    EXPECT_THROW(SetAudioDeviceVolume(id, 0.5f), operation_not_supported_error);
    EXPECT_NO_THROW(AddAudioDeviceVolumeCallback(id, [](float) {}));
  }
}

TEST_P(AudioContract, ReadAndSetOnEveryKnownEndpoint) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  struct Row {
    float set;
    float expected;
  };
  const Row rows[] = {{0.5f, 0.5f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.25f, 0.25f}, {1.7f, 1.0f}, {-0.2f, 0.0f}};
  for (const std::string& id : AllKnown(*driver)) {
    SCOPED_TRACE(id);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.set);
      SetAudioDeviceVolume(id, row.set);
      EXPECT_TRUE(Near(GetAudioDeviceVolume(id), row.expected)) << GetAudioDeviceVolume(id);
      const std::vector<float> elsewhere = driver->VolumeElsewhere(id);
      EXPECT_TRUE(NearAll(elsewhere, std::vector<float>(elsewhere.size(), row.expected))) << Text(elsewhere);
    }
    driver->SetVolumeElsewhere(id, {0.3f});
    EXPECT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.3f); })) << GetAudioDeviceVolume(id);
    EXPECT_THROW(SetAudioDeviceVolume(id, std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
    EXPECT_TRUE(Near(GetAudioDeviceVolume(id), 0.3f));
  }
}

// The loudest channel is the volume; a set scales every channel by one factor.
TEST_P(AudioContract, ASetKeepsTheBalanceOfTheChannels) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  const std::vector<std::string> ids = driver->ChannelVolumeEndpoints();
  if (ids.empty()) GTEST_SKIP() << "no endpoint of this machine has channel volumes";
  struct Row {
    float set;
    std::vector<float> channels;
  };
  const Row rows[] = {{0.4f, {0.4f, 0.2f}}, {1.0f, {1.0f, 0.5f}}, {0.5f, {0.5f, 0.25f}}};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    driver->SetVolumeElsewhere(id, {0.4f, 0.8f});
    ASSERT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.8f); })) << GetAudioDeviceVolume(id);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.set);
      SetAudioDeviceVolume(id, row.set);
      EXPECT_TRUE(Near(GetAudioDeviceVolume(id), row.set)) << GetAudioDeviceVolume(id);
      const std::vector<float> reversed(row.channels.rbegin(), row.channels.rend());
      EXPECT_TRUE(NearAll(driver->VolumeElsewhere(id), reversed)) << Text(driver->VolumeElsewhere(id));
    }
    // Silent channels have no balance left to keep: they all take the volume.
    driver->SetVolumeElsewhere(id, {0.0f});
    ASSERT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.0f); }));
    SetAudioDeviceVolume(id, 0.6f);
    EXPECT_TRUE(NearAll(driver->VolumeElsewhere(id), {0.6f, 0.6f})) << Text(driver->VolumeElsewhere(id));
  }
}

// Checked only once a later change has been seen, so nothing told late goes unnoticed.
TEST_P(AudioContract, EveryChangeIsReportedOnceAndASetThatChangesNothingNotAtAll) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  for (const std::string& id : AllKnown(*driver)) {
    SCOPED_TRACE(id);
    driver->SetVolumeElsewhere(id, {0.5f});
    ASSERT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.5f); }));
    CallRecorder<float> calls;
    const auto handle = RecordVolume(calls, id);
    driver->SetVolumeElsewhere(id, {0.3f});
    ASSERT_TRUE(WaitForVolume(calls, 0.3f));
    SetAudioDeviceVolume(id, 0.3f);
    driver->SetVolumeElsewhere(id, {0.3f});
    SetAudioDeviceVolume(id, 0.7f);
    ASSERT_TRUE(WaitForVolume(calls, 0.7f));
    SetAudioDeviceVolume(id, 0.2f);
    ASSERT_TRUE(WaitForVolume(calls, 0.2f));
    EXPECT_TRUE(NearAll(calls.Calls(), {0.3f, 0.7f, 0.2f})) << Text(calls.Calls());
  }
}

// A set of several channels is one change of the endpoint's volume, raising as lowering.
TEST_P(AudioContract, ASetOfSeveralChannelsIsReportedOnce) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  for (const std::string& id : driver->ChannelVolumeEndpoints()) {
    SCOPED_TRACE(id);
    driver->SetVolumeElsewhere(id, {0.8f, 0.4f});
    ASSERT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.8f); }));
    CallRecorder<float> calls;
    const auto handle = RecordVolume(calls, id);
    for (const float volume : {0.4f, 1.0f, 0.1f, 0.9f}) {
      SetAudioDeviceVolume(id, volume);
      ASSERT_TRUE(WaitForVolume(calls, volume)) << volume;
    }
    EXPECT_TRUE(NearAll(calls.Calls(), {0.4f, 1.0f, 0.1f, 0.9f})) << Text(calls.Calls());
  }
}

// A read that races our set of several channels sees the volume before it or after it, never a
// mix of the two: a subscriber reading late in one change must not report half of the next.
TEST_P(AudioContract, AReadDuringASetOfSeveralChannelsSeesNoMix) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  for (const std::string& id : driver->ChannelVolumeEndpoints()) {
    SCOPED_TRACE(id);
    driver->SetVolumeElsewhere(id, {0.2f, 0.1f});
    ASSERT_TRUE(Eventually([&] { return Near(GetAudioDeviceVolume(id), 0.2f); }));
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::vector<float> mixed;
    std::thread reader([&] {
      while (!done.load()) {
        const float volume = GetAudioDeviceVolume(id);
        if (!Near(volume, 0.2f) && !Near(volume, 0.8f) && mixed.size() < 8) mixed.push_back(volume);
        reading = true;
      }
    });
    while (!reading.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) SetAudioDeviceVolume(id, i % 2 == 0 ? 0.8f : 0.2f);
    done = true;
    reader.join();
    EXPECT_TRUE(mixed.empty()) << Text(mixed);
  }
}

// A volume past full set elsewhere reads as it is; a set of ours stops at full.
TEST_P(AudioContract, AVolumePastFullSetElsewhereIsReadAsItIs) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  if (const std::string why = driver->CannotBoostVolume(); !why.empty()) GTEST_SKIP() << why;
  const std::string id = driver->KnownDevices(AudioDeviceDirection::Output)[0];
  CallRecorder<float> calls;
  const auto handle = RecordVolume(calls, id);
  driver->SetVolumeElsewhere(id, {1.5f});
  ASSERT_TRUE(WaitForVolume(calls, 1.5f)) << Text(calls.Calls());
  EXPECT_TRUE(Near(GetAudioDeviceVolume(id), 1.5f)) << GetAudioDeviceVolume(id);
  SetAudioDeviceVolume(id, 1.2f);
  ASSERT_TRUE(WaitForVolume(calls, 1.0f)) << Text(calls.Calls());
  EXPECT_TRUE(Near(GetAudioDeviceVolume(id), 1.0f));
}

TEST_P(AudioContract, AVolumeSubscriptionFollowsItsDeviceAcrossAReplugAndARestart) {
  SKIP_UNLESS_VOLUME_ELSEWHERE();
  auto* events = dynamic_cast<ServiceEventsDriver*>(driver.get());
  if (events == nullptr) GTEST_SKIP() << "this driver cannot replug a device or restart the service";
  const std::string id = driver->KnownDevices(AudioDeviceDirection::Output)[1];
  CallRecorder<float> calls;
  const auto handle = RecordVolume(calls, id);
  events->ReplugElsewhere(id);
  driver->SetVolumeElsewhere(id, {0.35f});
  ASSERT_TRUE(WaitForVolume(calls, 0.35f));
  events->RestartServiceElsewhere();
  driver->SetVolumeElsewhere(id, {0.65f});
  ASSERT_TRUE(WaitForVolume(calls, 0.65f));
  SetAudioDeviceVolume(id, 0.15f);
  ASSERT_TRUE(WaitForVolume(calls, 0.15f));
  EXPECT_TRUE(NearAll(calls.Calls(), {0.35f, 0.65f, 0.15f})) << Text(calls.Calls());
}
