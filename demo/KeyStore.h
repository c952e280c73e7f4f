// The keys on the virtual deck and their settings, kept in a JSON file as the host keeps them, so
// they survive a restart.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostProtocol.h"

// A key as the host keeps it, and what the plugin shows on it.
struct DeckKey : HostKey {
  DeckKey() { state = 0; }
  std::string title;  // set by the plugin; not kept across restarts
  std::string image;  // likewise
};

class KeyStore {
 public:
  static constexpr int kColumns = 5;
  static constexpr int kRows = 3;
  // No real key's settings come near this; larger ones are refused.
  static constexpr std::size_t kMaxSettingsSize = 64 * 1024;

  // Loads `path` when it exists, key by key. When anything in it cannot be read, the file is kept
  // under a name of its own (`path`.broken-TIME, never over an earlier one), the keys that could
  // be read stay and are written back, and `warning` says so.
  KeyStore(std::string path, std::string& warning);

  const std::vector<DeckKey>& Keys() const { return mKeys; }
  bool Full() const { return mKeys.size() >= static_cast<std::size_t>(kColumns * kRows); }
  DeckKey* Find(const std::string& context);
  // Adds a key on the first free place; null when the deck is full.
  DeckKey* Add(const std::string& action);
  bool Remove(const std::string& context);
  // Writes the file after a change, compactly. Throws std::runtime_error when it cannot.
  void Save() const;

  // Whether settings are a JSON object of at most kMaxSettingsSize bytes as stored.
  static bool SettingsFit(const nlohmann::json& settings);
  static nlohmann::json ToJson(const DeckKey& key);

 private:
  std::string mPath;
  std::vector<DeckKey> mKeys;

  // Reads one entry of the file; false when it is not a usable key here.
  bool Read(const nlohmann::json& entry, DeckKey& key, std::string& fault) const;
  // Keeps the current file under a new name; the name, or empty when that failed.
  std::string KeepAside(bool move) const;
};
