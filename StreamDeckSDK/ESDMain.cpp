#include "ESDMain.h"

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "EPLJSONUtils.h"
#include "ESDConnectionManager.h"
#include "ESDLocalizer.h"
#include "ESDLogWithContext.h"
#include "ESDLogger.h"

int esd_main(int argc, const char* const argv[], ESDBasePlugin* plugin) {
  if (argc != 9) {
    ESDLogger::LogMessage(__FILE__, fmt::format("Invalid number of parameters {} instead of 9", argc));
    return 1;
  }

  // Four flag/value pairs by position, in any order; unknown flags are skipped with their value
  // and a repeated flag keeps its last value.
  int port = 0;
  std::string pluginUUID;
  std::string registerEvent;
  std::string info;
  for (int i = 0; i < 4; ++i) {
    const std::string flag = argv[1 + 2 * i];
    const char* const value = argv[2 + 2 * i];
    if (flag == "-port") {
      port = std::atoi(value);
    } else if (flag == "-pluginUUID") {
      pluginUUID = value;
    } else if (flag == "-registerEvent") {
      registerEvent = value;
    } else if (flag == "-info") {
      info = value;
    }
  }

  if (port == 0) {
    ESDLogWithContext(__FILE__, "Invalid port number");
    return 1;
  }
  if (pluginUUID.empty()) {
    ESDLogWithContext(__FILE__, "Invalid plugin UUID");
    return 1;
  }
  if (registerEvent.empty()) {
    ESDLogWithContext(__FILE__, "Invalid registerEvent");
    return 1;
  }
  if (info.empty()) {
    ESDLogWithContext(__FILE__, "Invalid info");
    return 1;
  }

  // The host's language; any trouble with the info document keeps the default.
  std::string language = "en";
  try {
    const nlohmann::json infoDocument = EPLJSONUtils::ParseDocument(info);
    nlohmann::json application;
    if (EPLJSONUtils::GetObjectByName(infoDocument, "application", application)) {
      language = EPLJSONUtils::GetStringByName(application, "language", "en");
    }
  } catch (...) {
  }

  ESDLocalizer::Initialize(language);

  // Lives until the process ends, like the plugin.
  auto* connectionManager = new ESDConnectionManager(port, pluginUUID, registerEvent, info, plugin);
  ESDLogger::SetConnectionManager(connectionManager);
  connectionManager->Run();
  return 0;
}
