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

const KeyKind& KindOf(const std::string& action) {
  for (const KindRow& row : kKinds) {
    if (action == row.action) return row.kind();
  }
  return ToggleKey();
}
