#include "KeyStore.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "DeckFiles.h"

using nlohmann::json;

KeyStore::KeyStore(std::string path, std::string& warning) : mPath(std::move(path)) {
  const auto text = ReadWholeFile(mPath);
  if (!text) return;
  try {
    const json file = json::parse(*text);
    std::vector<DeckKey> keys;
    for (const json& entry : file.at("keys")) {
      DeckKey key;
      key.context = entry.at("context").get<std::string>();
      key.action = entry.at("action").get<std::string>();
      key.column = entry.at("column").get<int>();
      key.row = entry.at("row").get<int>();
      key.settings = entry.value("settings", json::object());
      key.state = entry.value("state", 0);
      if (key.context.empty()) throw std::runtime_error("a key without context");
      keys.push_back(std::move(key));
    }
    mKeys = std::move(keys);
  } catch (const std::exception& error) {
    const std::string aside = mPath + ".broken";
    std::rename(mPath.c_str(), aside.c_str());
    warning = "the key file " + mPath + " could not be read (" + error.what() + "); it was moved to " + aside;
  }
}

DeckKey* KeyStore::Find(const std::string& context) {
  const auto it = std::find_if(mKeys.begin(), mKeys.end(), [&](const DeckKey& k) { return k.context == context; });
  return it == mKeys.end() ? nullptr : &*it;
}

DeckKey* KeyStore::Add(const std::string& action) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const bool taken = std::any_of(mKeys.begin(), mKeys.end(),
                                     [&](const DeckKey& k) { return k.column == column && k.row == row; });
      if (taken) continue;
      DeckKey key;
      key.context = RandomHex(16);
      key.action = action;
      key.column = column;
      key.row = row;
      mKeys.push_back(std::move(key));
      return &mKeys.back();
    }
  }
  return nullptr;
}

bool KeyStore::Remove(const std::string& context) {
  const auto it = std::find_if(mKeys.begin(), mKeys.end(), [&](const DeckKey& k) { return k.context == context; });
  if (it == mKeys.end()) return false;
  mKeys.erase(it);
  return true;
}

void KeyStore::Save() const {
  json keys = json::array();
  for (const DeckKey& key : mKeys) {
    keys.push_back({{"context", key.context},
                    {"action", key.action},
                    {"column", key.column},
                    {"row", key.row},
                    {"settings", key.settings},
                    {"state", key.state}});
  }
  WriteFileReplacing(mPath, json{{"keys", keys}}.dump(2) + "\n");
}

json KeyStore::ToJson(const DeckKey& key) {
  return {{"context", key.context}, {"action", key.action}, {"column", key.column}, {"row", key.row},
          {"settings", key.settings}, {"state", key.state},     {"title", key.title},   {"image", key.image}};
}
