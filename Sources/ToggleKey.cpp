#include "ToggleKey.h"

using namespace Halvane::Audio;

namespace {

class Toggle final : public KeyKind {
 public:
  std::array<const char*, 2> ImageStems() const override { return {"toggle-primary", "toggle-secondary"}; }

  KeyDisplay Display(const KeyView& key, const std::string& defaultDeviceID) const override {
    const ButtonSettings& settings = key.settings;
    const std::string currentDefault = CurrentDefault(settings, defaultDeviceID);
    // Both, always: an audio error in either stops the update, whichever one decides it.
    const std::string primaryID = settings.VolatilePrimaryID();
    const std::string secondaryID = settings.VolatileSecondaryID();
    if (currentDefault == primaryID) return {false, 0};
    if (currentDefault == secondaryID) return {false, 1};
    return {true, 0};
  }

  // The name of the one of its two devices that is the default.
  std::string Title(const KeyView& key, const KeyDisplay& display) const override {
    return NameTitle(key, display.state == 0 ? key.settings.primary.displayName : key.settings.secondary.displayName);
  }

  // State 0 reported: the secondary device; any other: the primary. A target that is not connected
  // gives the alert; the new state comes with the default's change.
  void Press(const KeyView& key, int reportedState, KeyAnswer& answer) const override {
    const ButtonSettings& settings = key.settings;
    const std::string target = reportedState != 0 ? settings.VolatilePrimaryID() : settings.VolatileSecondaryID();
    if (target.empty()) return;
    if (GetAudioDeviceState(target) != AudioDeviceState::Connected) {
      answer.ShowAlert();
      return;
    }
    SetDefaultForKey(settings, target, answer);
  }
};

}  // namespace

const KeyKind& ToggleKey() {
  static const Toggle kind;
  return kind;
}
