#include "KeyKind.h"


#include "CycleKey.h"
#include "ESDLocalizer.h"
#include "KeyTitle.h"
#include "MuteKey.h"
#include "SetKey.h"
#include "ToggleKey.h"
#include "VolumeKey.h"

namespace {

// The plugin's actions, as the manifest names them.
struct KindRow {
  const char* action;
  const KeyKind& (*kind)();
};

const KindRow kKinds[] = {
    {"com.halvane.velloran.set", SetKey},
    {"com.halvane.velloran.toggle", ToggleKey},
    {"com.halvane.velloran.mute", MuteKey},
    {"com.halvane.velloran.cycle", CycleKey},
    {"com.halvane.velloran.volume", VolumeKey},
};

}  // namespace

std::string CurrentDefault(const ButtonSettings& settings, const std::string& defaultDeviceID) {
  if (!defaultDeviceID.empty()) return defaultDeviceID;
  return Halvane::Audio::GetDefaultAudioDeviceID(settings.direction, settings.role);
}

bool SetDefaultForKey(const ButtonSettings& settings, const std::string& target, KeyAnswer& answer) {
  try {
    Halvane::Audio::SetDefaultAudioDeviceID(settings.direction, settings.role, target);
    return true;
  } catch (const Halvane::Audio::device_not_available_error&) {
    // The device went away between the press's look and the change: as a device that is not there.
    answer.ShowAlert();
    return false;
  } catch (const Halvane::Audio::device_error& error) {
    answer.Failed(std::string("Making a device the default failed: ") + error.what());
    return false;
  }
}

std::string NameTitle(const KeyView& key, const std::string& name) {
  if (!key.settings.showDeviceName) return {};
  return key.dial ? StripTitle(name) : KeyTitle(name);
}

std::string LocalizedText(const std::string& key, const std::string& english) {
  const std::string text = ESDLocalizer::GetLocalizedString(key);
  return text == key ? english : text;
}

const KeyKind& KindOf(const std::string& action) {
  for (const KindRow& row : kKinds) {
    if (action == row.action) return row.kind();
  }
  return ToggleKey();
}
