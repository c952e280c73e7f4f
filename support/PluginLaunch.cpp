#include "PluginLaunch.h"

#include <stdexcept>

using nlohmann::json;

json HostInfo(const HostInfoOptions& options) {
#if defined(__APPLE__)
  const char* own = "mac";
#elif defined(_WIN32)
  const char* own = "windows";
#else
  const char* own = "linux";
#endif
  return {{"application",
           {{"font", options.font},
            {"language", options.language},
            {"platform", options.platform.empty() ? own : options.platform},
            {"platformVersion", options.platformVersion},
            {"version", options.version}}},
          {"colors",
           {{"buttonPressedBackgroundColor", "#303030FF"},
            {"buttonPressedBorderColor", "#646464FF"},
            {"buttonPressedTextColor", "#969696FF"},
            {"disabledColor", "#F7821B59"},
            {"highlightColor", "#F7821BFF"},
            {"mouseDownColor", "#CF6304FF"}}},
          {"devicePixelRatio", options.devicePixelRatio},
          {"devices",
           json::array({{{"id", options.deviceID},
                         {"name", options.deviceName},
                         {"size", {{"columns", options.columns}, {"rows", options.rows}}},
                         {"type", options.deviceType}}})},
          {"plugin", {{"uuid", options.pluginUUID}, {"version", options.pluginVersion}}}};
}

std::vector<std::string> PluginLaunchArguments(int port, const std::string& uuid, const std::string& info,
                                               const std::string& registerEvent) {
  return {"-port", std::to_string(port), "-pluginUUID", uuid, "-registerEvent", registerEvent, "-info", info};
}

std::unique_ptr<ChildProcess> LaunchPlugin(const std::vector<std::string>& command, int port, const std::string& uuid,
                                           const json& info, const std::map<std::string, std::string>& env,
                                           const ChildOptions& options) {
  if (command.empty()) throw std::runtime_error("no plugin to launch");
  std::vector<std::string> args(command.begin() + 1, command.end());
  for (std::string& arg : PluginLaunchArguments(port, uuid, info.dump())) args.push_back(std::move(arg));
  return std::make_unique<ChildProcess>(command.front(), args, env, options);
}
