#include "MuteKey.h"

using namespace Halvane::Audio;

namespace {

class Mute final : public KeyKind {
 public:
  std::array<const char*, 2> ImageStems() const override { return {"mute-unmuted", "mute-muted"}; }

  KeyDisplay Display(const KeyView& key, const std::string&) const override {
    return {false, key.watched != nullptr ? MuteStateOf(key.watched->id) : 0};
  }

  // The chosen device's name, or the name of the default it mutes now.
  std::string Title(const KeyView& key, const KeyDisplay&) const override {
    if (!MuteFollowsDefault(key.settings)) return NameTitle(key, key.settings.primary.displayName);
    return key.watched != nullptr ? NameTitle(key, key.watched->name) : std::string();
  }

  // Mutes the device when it is unmuted and unmutes it when it is muted, and answers with the new
  // state at once; the notification that follows finds it shown already.
  void Press(const KeyView& key, int, KeyAnswer& answer) const override { FlipMuteForKey(key.settings, answer); }

  // A key of a chosen device does not depend on the default.
  bool FollowsDefault(const ButtonSettings& settings) const override { return MuteFollowsDefault(settings); }

  bool AnswersItsPress() const override { return true; }

  std::optional<std::string> WatchTarget(const ButtonSettings& settings,
                                         const std::string& defaultDeviceID) const override {
    return MuteWatchTarget(settings, defaultDeviceID);
  }

  std::any Subscribe(const std::string& id, std::function<void()> changed) const override {
    return AddAudioDeviceMuteUnmuteCallback(id, [changed = std::move(changed)](bool) { changed(); });
  }
};

}  // namespace

const KeyKind& MuteKey() {
  static const Mute kind;
  return kind;
}

std::string MuteTargetID(const ButtonSettings& settings) {
  if (MuteFollowsDefault(settings)) return GetDefaultAudioDeviceID(settings.direction, settings.role);
  return settings.VolatilePrimaryID();
}

std::string MuteWatchTarget(const ButtonSettings& settings, const std::string& defaultDeviceID) {
  if (MuteFollowsDefault(settings) && !defaultDeviceID.empty()) return defaultDeviceID;
  return MuteTargetID(settings);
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
  } catch (const device_not_available_error&) {
    return std::nullopt;
  } catch (const operation_not_supported_error&) {
    return std::nullopt;
  }
}

void FlipMuteForKey(const ButtonSettings& settings, KeyAnswer& answer) {
  const std::string target = MuteTargetID(settings);
  answer.Watch(target);
  std::optional<bool> muted;
  try {
    muted = FlipMute(target);
  } catch (const device_error& error) {
    answer.Failed(std::string("Changing a device's mute failed: ") + error.what());
    return;
  }
  if (!muted) {
    answer.ShowAlert();
    return;
  }
  answer.Show({false, *muted ? 1 : 0});
}
