#include "ESDLocalizer.h"

#include <fstream>

#include "EPLJSONUtils.h"
#include "ESDUtilities.h"

namespace {
ESDLocalizer* sLocalizer = nullptr;

// The language comes from the host's launch arguments and names a file in the plugin directory:
// only a plain file-name part may do so, never a path that leads elsewhere (on Windows a colon
// names a drive or a file's alternate stream).
constexpr std::size_t kMaxLanguageLength = 64;

bool IsPlainFileNamePart(const std::string& inLanguage) {
  return !inLanguage.empty() && inLanguage.size() <= kMaxLanguageLength && inLanguage != "." &&
         inLanguage != ".." && inLanguage.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}
}  // namespace

void ESDLocalizer::Initialize(const std::string& inLanguageCode) {
  if (sLocalizer == nullptr) sLocalizer = new ESDLocalizer(inLanguageCode);
}

std::string ESDLocalizer::GetLocalizedString(const std::string& inKey) {
  if (sLocalizer == nullptr) return inKey;
  return sLocalizer->GetLocalizedStringIntern(inKey);
}

ESDLocalizer::ESDLocalizer(const std::string& inLanguageCode) {
  // Whatever goes wrong, the table stays null and every lookup returns its key.
  try {
    // As a path, not as text: on Windows it is UTF-16 with backslashes.
    const filesystem::path executablePath = ESDUtilities::GetPluginExecutablePath();
    if (inLanguageCode.empty() || executablePath.empty() || !executablePath.is_absolute()) return;
    if (!IsPlainFileNamePart(inLanguageCode)) return;

    const filesystem::path filePath = executablePath.parent_path() / filesystem::u8path(inLanguageCode + ".json");
    std::ifstream file(filePath);
    if (!file.is_open()) return;

    const nlohmann::json document = EPLJSONUtils::ParseDocument(file);
    nlohmann::json localization;
    if (EPLJSONUtils::GetObjectByName(document, "Localization", localization)) {
      mLocalizationData = std::move(localization);
    }
  } catch (...) {
  }
}

std::string ESDLocalizer::GetLocalizedStringIntern(const std::string& inKey) const {
  return EPLJSONUtils::GetStringByName(mLocalizationData, inKey, inKey);
}
