// The keys and dials on the virtual deck and their settings, kept in a JSON file as the host keeps
// them, so they survive a restart. The file also names the chosen deck; each key belongs to one.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeckModels.h"
#include "HostProtocol.h"

// A key or dial (its controller kEncoder) as the host keeps it, and what the plugin shows on it.
struct DeckKey : HostKey {
  DeckKey() { state = 0; }
  std::string deck = kDeckModels[0].id;  // the deck it is on
  // Set by the plugin; not kept across restarts.
  std::string title;
  std::string image;
  // A dial's part of the touch strip: the layout (empty: the action's default) and its items'
  // values, each item an object of properties ({"value": ...}); the hints for its gestures.
  std::string layout;
  nlohmann::json feedback = nlohmann::json::object();
  nlohmann::json triggers = nlohmann::json::object();

  bool IsDial() const { return controller == kEncoder; }
};

class KeyStore {
 public:
  // No real key's settings come near this; larger ones are refused.
  static constexpr std::size_t kMaxSettingsSize = 64 * 1024;

  // Loads `path` when it exists, key by key. When anything in it cannot be read, the file is kept
  // under a name of its own (`path`.broken-TIME, never over an earlier one), the keys that could
  // be read stay and are written back, and `warning` says so.
  KeyStore(std::string path, std::string& warning);

  // Every key of every deck.
  const std::vector<DeckKey>& Keys() const { return mKeys; }
  // The chosen deck, and its keys and dials in the order they were added.
  const DeckModel& Model() const { return *mModel; }
  std::vector<const DeckKey*> Shown() const;
  // False for an id that names no deck.
  bool Choose(const std::string& deckId);
  // A key or dial of the chosen deck; null for any other context.
  DeckKey* Find(const std::string& context);
  bool Full(const std::string& controller) const;
  // Adds a key (kKeypad) or a dial (kEncoder) on the first free place of the chosen deck; null
  // when there is none.
  DeckKey* Add(const std::string& action, const std::string& controller);
  bool Remove(const std::string& context);
  // Writes the file after a change, compactly. Throws std::runtime_error when it cannot.
  void Save() const;

  // Whether settings are a JSON object of at most kMaxSettingsSize bytes as stored.
  static bool SettingsFit(const nlohmann::json& settings);
  static nlohmann::json ToJson(const DeckKey& key);

 private:
  std::string mPath;
  std::vector<DeckKey> mKeys;
  const DeckModel* mModel = &kDeckModels[0];

  // Reads one entry of the file; false when it is not a usable key here.
  bool Read(const nlohmann::json& entry, DeckKey& key, std::string& fault) const;
  // Keeps the current file under a new name; the name, or empty when that failed.
  std::string KeepAside(bool move) const;
  // How many places a deck has for a controller, in columns and rows.
  static int Columns(const DeckModel& model, const std::string& controller);
  static int Rows(const DeckModel& model, const std::string& controller);
};
