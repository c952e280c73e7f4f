#include "KeyKind.h"

#include <cstring>

#include "CycleKey.h"
#include "MuteKey.h"
#include "SetKey.h"
#include "ToggleKey.h"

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
  } catch (const Halvane::Audio::device_error& error) {
    answer.Failed(std::string("Making a device the default failed: ") + error.what());
    return false;
  }
}

const KeyKind& KindOf(const std::string& action) {
  for (const KindRow& row : kKinds) {
    if (action == row.action) return row.kind();
  }
  return ToggleKey();
}
