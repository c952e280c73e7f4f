// The plugin's localized strings for the host's language, loaded once at start-up.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class ESDLocalizer {
 public:
  // Creates the single instance; later calls change nothing.
  static void Initialize(const std::string& inLanguageCode);
  // The localized text for the key, or the key itself.
  static std::string GetLocalizedString(const std::string& inKey);

  explicit ESDLocalizer(const std::string& inLanguageCode);
  std::string GetLocalizedStringIntern(const std::string& inKey) const;

 private:
  nlohmann::json mLocalizationData;
};
