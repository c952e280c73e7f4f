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
  if (!place("column", kColumns, key.column) || !place("row", kRows, key.row)) {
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
    if (other.context == key.context || (other.column == key.column && other.row == key.row)) {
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
  WriteFileReplacing(mPath, json{{"keys", keys}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

bool KeyStore::SettingsFit(const json& settings) {
  return settings.is_object() &&
         settings.dump(-1, ' ', false, json::error_handler_t::replace).size() <= kMaxSettingsSize;
}

json KeyStore::ToJson(const DeckKey& key) {
  return {{"context", key.context}, {"action", key.action}, {"column", key.column}, {"row", key.row},
          {"settings", key.settings}, {"state", key.state},     {"title", key.title},   {"image", key.image}};
}
