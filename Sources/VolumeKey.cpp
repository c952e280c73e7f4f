#include "VolumeKey.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "KeyTitle.h"
#include "MuteKey.h"

using namespace Halvane::Audio;

namespace {

constexpr double kDialStep = 2;
constexpr double kKeyStep = 5;
// Smaller changes are the rounding of the audio service's own volume steps.
constexpr double kSamePercent = 1e-3;

// The device's volume as the key shows it: the one asked and not yet set, else the device's own;
// nothing when it has no volume that can be read.
std::optional<float> ShownVolume(const KeyView& key) {
  if (key.pendingVolume) return key.pendingVolume;
  if (key.watched == nullptr || key.watched->id.empty()) return std::nullopt;
  try {
    return GetAudioDeviceVolume(key.watched->id);
  } catch (const device_error&) {
    return std::nullopt;
  }
}

// "42 %", or the word for muted.
std::string ValueText(const KeyView& key, const KeyDisplay& display) {
  if (display.state == 1) return LocalizedText("volumeMuted", "Muted");
  const auto volume = ShownVolume(key);
  return volume ? VolumeText(*volume) : std::string();
}

// The name of the device the key acts on now.
std::string DeviceName(const KeyView& key) {
  if (!MuteFollowsDefault(key.settings)) return key.settings.primary.displayName;
  return key.watched != nullptr ? key.watched->name : std::string();
}

class Volume final : public KeyKind {
 public:
  std::array<const char*, 2> ImageStems() const override { return {"volume-on", "volume-muted"}; }

  KeyDisplay Display(const KeyView& key, const std::string&) const override {
    return {false, key.watched != nullptr ? MuteStateOf(key.watched->id) : 0};
  }

  // On a key the name, in two lines at most, and the volume below it; on a dial the name alone
  // (the strip shows the volume).
  std::string Title(const KeyView& key, const KeyDisplay& display) const override {
    if (key.dial) return NameTitle(key, DeviceName(key));
    const std::string value = ValueText(key, display);
    const std::string name = key.settings.showDeviceName ? KeyTitle(DeviceName(key), 2) : std::string();
    if (name.empty() || value.empty()) return name + value;
    return name + "\n" + value;
  }

  // A press steps by the key's step, down when it is negative.
  void Press(const KeyView& key, int, KeyAnswer& answer) const override {
    Step(key, VolumeStep(key.settings, false), answer);
  }

  void Rotate(const KeyView& key, int ticks, bool, KeyAnswer& answer) const override {
    Step(key, ticks * VolumeStep(key.settings, true), answer);
  }

  // Mutes the device when it is unmuted and unmutes it when it is muted, as the mute key does.
  void Push(const KeyView& key, KeyAnswer& answer) const override { FlipMuteForKey(key.settings, answer); }

  void Tap(const KeyView& key, bool, KeyAnswer& answer) const override { Push(key, answer); }

  // The $B1 layout: the volume as text and on its bar (which ends at full).
  nlohmann::json Feedback(const KeyView& key, const KeyDisplay& display) const override {
    const auto volume = ShownVolume(key);
    const long percent = volume ? std::lround(static_cast<double>(*volume) * 100) : 0;
    return {{"value", ValueText(key, display)}, {"indicator", std::clamp(percent, 0L, 100L)}};
  }

  nlohmann::json TriggerDescription() const override {
    const std::string mute = LocalizedText("volumeMute", "Mute or unmute");
    return {{"rotate", LocalizedText("volumeRotate", "Volume")}, {"push", mute}, {"touch", mute}, {"longTouch", mute}};
  }

  bool FollowsDefault(const ButtonSettings& settings) const override { return MuteFollowsDefault(settings); }

  bool AnswersItsPress() const override { return true; }

  std::optional<std::string> WatchTarget(const ButtonSettings& settings,
                                         const std::string& defaultDeviceID) const override {
    return MuteWatchTarget(settings, defaultDeviceID);
  }

  // Its mute and its volume.
  std::any Subscribe(const std::string& id, std::function<void()> changed) const override {
    MuteCallbackHandle mute = AddAudioDeviceMuteUnmuteCallback(id, [changed](bool) { changed(); });
    VolumeCallbackHandle volume = AddAudioDeviceVolumeCallback(id, [changed](float) { changed(); });
    return std::make_pair(std::move(mute), std::move(volume));
  }

 private:
  // Asks for the volume `percent` away from the one shown (the one asked last while its set is
  // on its way, so a fast turn adds up); a device that is not connected or has no volume control
  // gives the alert and is left as it is.
  static void Step(const KeyView& key, double percent, KeyAnswer& answer) {
    const std::string target = MuteTargetID(key.settings);
    const bool pending = key.pendingVolume && key.watched != nullptr && key.watched->id == target;
    float from = pending ? *key.pendingVolume : 0.0f;
    answer.Watch(target);
    if (target.empty() || GetAudioDeviceState(target) != AudioDeviceState::Connected) {
      answer.ShowAlert();
      return;
    }
    if (!pending) {
      try {
        from = GetAudioDeviceVolume(target);
      } catch (const device_error&) {
        answer.ShowAlert();
        return;
      }
    }
    if (const auto to = SteppedVolume(from, percent)) answer.SetVolume(target, *to);
  }
};

}  // namespace

const KeyKind& VolumeKey() {
  static const Volume kind;
  return kind;
}

double VolumeStep(const ButtonSettings& settings, bool dial) {
  const bool chosen = settings.step && std::isfinite(*settings.step) && *settings.step != 0;
  if (!chosen) return dial ? kDialStep : kKeyStep;
  const double step = std::clamp(*settings.step, -100.0, 100.0);
  return dial ? std::fabs(step) : step;
}

std::optional<float> SteppedVolume(float from, double percent) {
  double start = static_cast<double>(from) * 100;
  if (start > 100) {
    if (percent >= 0) return std::nullopt;
    start = 100;
  }
  const double to = std::clamp(start + percent, 0.0, 100.0);
  if (std::fabs(to - static_cast<double>(from) * 100) < kSamePercent) return std::nullopt;
  return static_cast<float>(to / 100);
}

std::string VolumeText(float volume) {
  return std::to_string(std::lround(static_cast<double>(volume) * 100)) + " %";
}
