// The decks the virtual deck can be: a grid of keys, and on a Stream Deck + four dials below it,
// each with its part of the touch strip above it. The plugin sees the chosen one as the connected
// device; the other's keys wait in the key file.
#pragma once

#include <string>

struct DeckModel {
  const char* id;    // as kept in the key file and named by the page
  const char* name;  // shown on the page and told to the plugin as the device's name
  int deviceType;    // the host's device type: 0 a Stream Deck, 7 a Stream Deck +
  int columns;       // the keys
  int rows;
  int dials;  // one per column of the touch strip, all in row 0
};

inline constexpr DeckModel kDeckModels[] = {
    {"standard", "Stream Deck", 0, 5, 3, 0},
    {"plus", "Stream Deck +", 7, 4, 2, 4},
};

inline constexpr const char* kKeypad = "Keypad";
inline constexpr const char* kEncoder = "Encoder";

// Null for an id that names no deck.
inline const DeckModel* FindDeckModel(const std::string& id) {
  for (const DeckModel& model : kDeckModels)
    if (id == model.id) return &model;
  return nullptr;
}
