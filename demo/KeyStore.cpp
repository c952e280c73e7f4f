#include "KeyStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "DeckFiles.h"
#include "EPLJSONUtils.h"

using nlohmann::json;

namespace {

std::string TimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

KeyStore::KeyStore(std::string path, std::string& warning) : mPath(std::move(path)) {
  const auto text = ReadWholeFile(mPath);
  if (!text) return;
  json file;
  try {
    file = EPLJSONUtils::ParseDocument(*text);
  } catch (const std::exception& error) {
    const std::string aside = KeepAside(true);
    warning = "the key file " + mPath + " could not be read (" + error.what() + "); it was kept as " + aside;
    return;
  }
  if (file.is_object()) {
    const DeckModel* chosen = FindDeckModel(TextMember(file, "deck"));
    if (chosen != nullptr) mModel = chosen;
  }
  const auto list = file.is_object() ? file.find("keys") : file.end();
  if (!file.is_object() || list == file.end() || !list->is_array()) {
    const std::string aside = KeepAside(true);
    warning = "the key file " + mPath + " has no list of keys; it was kept as " + aside;
    return;
  }
  std::size_t dropped = 0;
  std::string firstFault;
  for (std::size_t i = 0; i < list->size(); ++i) {
    DeckKey key;
    std::string fault;
    if (Read((*list)[i], key, fault)) {
      mKeys.push_back(std::move(key));
    } else {
      if (dropped++ == 0) firstFault = "key " + std::to_string(i + 1) + ": " + fault;
    }
  }
  if (dropped == 0) return;
  const std::string aside = KeepAside(false);
  warning = std::to_string(dropped) + " of " + std::to_string(list->size()) + " keys in " + mPath +
            " could not be read (" + firstFault + "); the file was kept as " + aside + " and the other keys stay";
  try {
    Save();
  } catch (const std::exception& error) {
    warning += "; ";
    warning += error.what();
  }
}

bool KeyStore::Read(const json& entry, DeckKey& key, std::string& fault) const {
  if (!entry.is_object()) {
    fault = "not an object";
    return false;
  }
  const auto text = [&](const char* member, std::string& out) {
    const auto it = entry.find(member);
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto place = [&](const char* member, int limit, int& out) {
    const auto it = entry.find(member);
    if (it == entry.end() || !it->is_number_integer()) return false;
    const long long value = it->get<long long>();
    if (value < 0 || value >= limit) return false;
    out = static_cast<int>(value);
    return true;
  };
  if (!text("context", key.context) || !text("action", key.action)) {
    fault = "no context or action";
    return false;
  }
  // Without these members a key is one of the fifteen, as before there was a choice of deck.
  const auto named = [&](const char* member, std::string& out) {
    const auto it = entry.find(member);
    return it == entry.end() || text(member, out);
  };
  if (!named("deck", key.deck) || !named("controller", key.controller)) {
    fault = "a deck or controller that is not a name";
    return false;
  }
  const DeckModel* model = FindDeckModel(key.deck);
  if (model == nullptr || (key.controller != kKeypad && key.controller != kEncoder)) {
    fault = "a deck or controller the virtual deck does not have";
    return false;
  }
  if (!place("column", Columns(*model, key.controller), key.column) ||
      !place("row", Rows(*model, key.controller), key.row)) {
    fault = "no place on the deck";
    return false;
  }
  const auto settings = entry.find("settings");
  if (settings != entry.end()) {
    if (!SettingsFit(*settings)) {
      fault = "settings that are not an object of at most 64 KiB";
      return false;
    }
    key.settings = *settings;
  }
  const auto state = entry.find("state");
  if (state != entry.end()) {
    if (!state->is_number_integer() || state->get<long long>() < 0 || state->get<long long>() > 1000) {
      fault = "a state that is not a small number";
      return false;
    }
    key.state = state->get<int>();
  }
  for (const DeckKey& other : mKeys) {
    const bool samePlace = other.deck == key.deck && other.controller == key.controller &&
                           other.column == key.column && other.row == key.row;
    if (other.context == key.context || samePlace) {
      fault = "the context or place of an earlier key";
      return false;
    }
  }
  return true;
}

std::string KeyStore::KeepAside(bool move) const {
  const std::string base = mPath + ".broken-" + TimeStamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // A hard link never replaces an existing file, so an earlier copy is never lost.
    if (link(mPath.c_str(), aside.c_str()) == 0) {
      if (move) unlink(mPath.c_str());
      return aside;
    }
    if (errno != EEXIST) break;
  }
  return "(nowhere: it could not be copied)";
}

int KeyStore::Columns(const DeckModel& model, const std::string& controller) {
  return controller == kEncoder ? model.dials : model.columns;
}

int KeyStore::Rows(const DeckModel& model, const std::string& controller) {
  return controller == kEncoder ? (model.dials > 0 ? 1 : 0) : model.rows;
}

std::vector<const DeckKey*> KeyStore::Shown() const {
  std::vector<const DeckKey*> shown;
  for (const DeckKey& key : mKeys)
    if (key.deck == mModel->id) shown.push_back(&key);
  return shown;
}

bool KeyStore::Choose(const std::string& deckId) {
  const DeckModel* model = FindDeckModel(deckId);
  if (model == nullptr) return false;
  mModel = model;
  return true;
}

DeckKey* KeyStore::Find(const std::string& context) {
  const auto it = std::find_if(mKeys.begin(), mKeys.end(),
                               [&](const DeckKey& k) { return k.context == context && k.deck == mModel->id; });
  return it == mKeys.end() ? nullptr : &*it;
}

bool KeyStore::Full(const std::string& controller) const {
  const auto places = static_cast<std::size_t>(Columns(*mModel, controller) * Rows(*mModel, controller));
  const auto taken = std::count_if(mKeys.begin(), mKeys.end(), [&](const DeckKey& k) {
    return k.deck == mModel->id && k.controller == controller;
  });
  return static_cast<std::size_t>(taken) >= places;
}

DeckKey* KeyStore::Add(const std::string& action, const std::string& controller) {
  for (int row = 0; row < Rows(*mModel, controller); ++row) {
    for (int column = 0; column < Columns(*mModel, controller); ++column) {
      const bool taken = std::any_of(mKeys.begin(), mKeys.end(), [&](const DeckKey& k) {
        return k.deck == mModel->id && k.controller == controller && k.column == column && k.row == row;
      });
      if (taken) continue;
      DeckKey key;
      key.context = RandomHex(16);
      key.action = action;
      key.deck = mModel->id;
      key.controller = controller;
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
                    {"deck", key.deck},
                    {"controller", key.controller},
                    {"column", key.column},
                    {"row", key.row},
                    {"settings", key.settings},
                    {"state", key.state}});
  }
  WriteFileReplacing(mPath, json{{"deck", mModel->id}, {"keys", keys}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

bool KeyStore::SettingsFit(const json& settings) {
  return settings.is_object() &&
         settings.dump(-1, ' ', false, json::error_handler_t::replace).size() <= kMaxSettingsSize;
}

json KeyStore::ToJson(const DeckKey& key) {
  json out = {{"context", key.context}, {"action", key.action}, {"controller", key.controller},
              {"column", key.column},   {"row", key.row},       {"settings", key.settings},
              {"state", key.state},     {"title", key.title},   {"image", key.image}};
  if (key.IsDial()) {
    out["layout"] = key.layout;
    out["feedback"] = key.feedback;
    out["triggers"] = key.triggers;
  }
  return out;
}
