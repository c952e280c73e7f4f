#include "PluginLaunch.h"

std::vector<std::string> PluginLaunchArguments(int port, const std::string& uuid, const std::string& info,
                                               const std::string& registerEvent) {
  return {"-port", std::to_string(port), "-pluginUUID", uuid, "-registerEvent", registerEvent, "-info", info};
}
