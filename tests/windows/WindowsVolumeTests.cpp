// Volume on the Windows backend, as far as Wine keeps it: Wine answers every endpoint's volume (full)
// but sets none.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioDevices.h"
#include "WineDriver.h"

using namespace Halvane::Audio;

TEST(WindowsVolume, EveryKnownEndpointAnswersAVolumeAndASetSaysWhetherItWasMade) {
  WineDriver driver;
  driver.Reset();
  bool setsRefused = false;
  for (const auto direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
    for (const std::string& id : driver.KnownDevices(direction)) {
      SCOPED_TRACE(id);
      const float volume = GetAudioDeviceVolume(id);
      EXPECT_GE(volume, 0.0f);
      EXPECT_LE(volume, 1.0f);
      EXPECT_THROW(SetAudioDeviceVolume(id, std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
      EXPECT_NO_THROW(AddAudioDeviceVolumeCallback(id, [](float) {}));
      // The volume it has already: nothing to set, so nothing to refuse.
      EXPECT_NO_THROW(SetAudioDeviceVolume(id, volume));
      const float other = volume > 0.5f ? 0.25f : 0.75f;
      try {
        SetAudioDeviceVolume(id, other);
        EXPECT_NEAR(GetAudioDeviceVolume(id), other, 0.001f);
        SetAudioDeviceVolume(id, volume);
      } catch (const operation_not_supported_error&) {
        setsRefused = true;
        EXPECT_EQ(GetAudioDeviceVolume(id), volume);
      }
    }
  }
  if (setsRefused) GTEST_SKIP() << "Wine sets no endpoint's volume: SetMasterVolumeLevelScalar answers E_NOTIMPL";
}
