#include "SetKey.h"

using namespace Halvane::Audio;

namespace {

class Set final : public KeyKind {
 public:
  std::array<const char*, 2> ImageStems() const override { return {"set-on", "set-off"}; }

  KeyDisplay Display(const KeyView& key, const std::string& defaultDeviceID) const override {
    const ButtonSettings& settings = key.settings;
    const std::string currentDefault = CurrentDefault(settings, defaultDeviceID);
    // Both, always: an audio error in either stops the update, whichever one decides it.
    const std::string primaryID = settings.VolatilePrimaryID();
    settings.VolatileSecondaryID();
    return {false, currentDefault == primaryID ? 0 : 1};
  }

  std::string Title(const KeyView& key, const KeyDisplay&) const override {
    return NameTitle(key, key.settings.primary.displayName);
  }

  // Makes the primary device the default; when it is already, the host is told the state it reported,
  // and when it is not connected, state 1 and the alert.
  void Press(const KeyView& key, int reportedState, KeyAnswer& answer) const override {
    const ButtonSettings& settings = key.settings;
    const std::string target = settings.VolatilePrimaryID();
    if (target.empty()) return;
    if (GetAudioDeviceState(target) != AudioDeviceState::Connected) {
      answer.SetState(1);
      answer.ShowAlert();
      return;
    }
    if (GetDefaultAudioDeviceID(settings.direction, settings.role) == target) {
      answer.SetState(reportedState);
    } else {
      SetDefaultForKey(settings, target, answer);
    }
  }
};

}  // namespace

const KeyKind& SetKey() {
  static const Set kind;
  return kind;
}
