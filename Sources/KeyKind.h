// The plugin's kinds of key, told apart by the action identifiers of the plugin's manifest.
#pragma once

#include <string>

enum class KeyKind { Set, Toggle, Mute, Cycle };

// Every action the manifest does not name otherwise toggles.
inline KeyKind KindOf(const std::string& action) {
  if (action == "com.halvane.velloran.set") return KeyKind::Set;
  if (action == "com.halvane.velloran.mute") return KeyKind::Mute;
  if (action == "com.halvane.velloran.cycle") return KeyKind::Cycle;
  return KeyKind::Toggle;
}
