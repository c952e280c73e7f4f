// The localization file: the input is written as a language file beside the fuzz binary and loaded
// by the localizer; each lookup gives the file's string or the key itself.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "ESDLocalizer.h"
#include "ESDUtilities.h"
#include "FuzzSupport.h"

using nlohmann::json;

namespace {

// One file per fuzzing process, so parallel jobs do not share it.
const std::string& Language() {
  static const std::string language = "fuzz-" + std::to_string(getpid());
  return language;
}

const std::string& FilePath() {
  static const std::string path =
      ESDUtilities::AddPathComponent(ESDUtilities::GetParentDirectoryPath(ESDUtilities::GetPluginExecutablePath().string()),
                                     Language() + ".json");
  return path;
}

void RemoveFile() { std::remove(FilePath().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(FilePath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const ESDLocalizer localizer(Language());

  const json document = json::parse(data, data + size, nullptr, false);
  const json* table = nullptr;
  if (document.is_object()) {
    const auto it = document.find("Localization");
    if (it != document.end() && it->is_object()) table = &*it;
  }
  if (table != nullptr) {
    int checked = 0;
    for (const auto& [key, value] : table->items()) {
      if (++checked > 16) break;
      const std::string expected = value.is_string() ? value.get<std::string>() : key;
      Fuzz::Check(localizer.GetLocalizedStringIntern(key) == expected, "lookup of \"" + key + "\"");
    }
  }
  for (const char* key : {"", "Localization", "missing key \xe2\x9c\x93"}) {
    const bool listed = table != nullptr && table->contains(key);
    if (!listed) Fuzz::Check(localizer.GetLocalizedStringIntern(key) == key, "a missing key is not returned as is");
  }
  return 0;
}
