#include "MuteKey.h"

using namespace Halvane::Audio;

std::string MuteTargetID(const ButtonSettings& settings) {
  if (MuteFollowsDefault(settings)) return GetDefaultAudioDeviceID(settings.direction, settings.role);
  return settings.VolatilePrimaryID();
}

bool MuteFollowsDefault(const ButtonSettings& settings) {
  return settings.primary.id.empty();
}

int MuteStateOf(const std::string& id) {
  if (id.empty()) return 0;
  try {
    return IsAudioDeviceMuted(id) ? 1 : 0;
  } catch (const device_error&) {
    return 0;
  }
}

std::optional<bool> FlipMute(const std::string& id) {
  if (id.empty() || GetAudioDeviceState(id) != AudioDeviceState::Connected) return std::nullopt;
  try {
    const bool muted = IsAudioDeviceMuted(id);
    if (muted) {
      UnmuteAudioDevice(id);
    } else {
      MuteAudioDevice(id);
    }
    return !muted;
  } catch (const device_error&) {
    return std::nullopt;
  }
}
