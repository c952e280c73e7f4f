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

const KeyKind& KindOf(const std::string& action) {
  for (const KindRow& row : kKinds) {
    if (action == row.action) return row.kind();
  }
  return ToggleKey();
}
