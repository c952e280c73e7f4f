// The keys on the virtual deck and their settings, kept in a JSON file as the host keeps them, so
// they survive a restart.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct DeckKey {
  std::string context;
  std::string action;
  int column = 0;
  int row = 0;
  nlohmann::json settings = nlohmann::json::object();
  int state = 0;
  std::string title;  // set by the plugin; not kept across restarts
  std::string image;  // likewise
};

class KeyStore {
 public:
  static constexpr int kColumns = 5;
  static constexpr int kRows = 3;

  // Loads `path` when it exists. A file that cannot be read as keys is moved aside to
  // `path`.broken (its content is not lost) and the deck starts empty; `warning` says so.
  KeyStore(std::string path, std::string& warning);

  const std::vector<DeckKey>& Keys() const { return mKeys; }
  DeckKey* Find(const std::string& context);
  // Adds a key on the first free place; null when the deck is full.
  DeckKey* Add(const std::string& action);
  bool Remove(const std::string& context);
  // Writes the file after a change.
  void Save() const;

  static nlohmann::json ToJson(const DeckKey& key);

 private:
  std::string mPath;
  std::vector<DeckKey> mKeys;
};
