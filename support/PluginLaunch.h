// How a Stream Deck host launches Velloran and names its actions, for everything that plays the
// host.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"

inline const char* const kSetAction = "com.halvane.velloran.set";
inline const char* const kToggleAction = "com.halvane.velloran.toggle";
inline const char* const kMuteAction = "com.halvane.velloran.mute";
inline const char* const kCycleAction = "com.halvane.velloran.cycle";
inline const char* const kRegisterPlugin = "registerPlugin";

// What the host tells the plugin about itself with -info. The plugin reads the language.
struct HostInfoOptions {
  std::string language = "en";
  std::string font;
  std::string platform;  // empty: this platform's word ("mac", "windows", "linux")
  std::string platformVersion;
  std::string version = "6.9.0";  // the host's
  int devicePixelRatio = 2;
  std::string deviceID = "DEVICE";
  std::string deviceName = "Stream Deck";
  int columns = 5;
  int rows = 3;
  int deviceType = 0;
  std::string pluginUUID = "com.halvane.velloran";
  std::string pluginVersion = "1.0.0";
};
nlohmann::json HostInfo(const HostInfoOptions& options = {});

// The four launch arguments: -port, -pluginUUID, -registerEvent and -info (the host information as
// JSON text).
std::vector<std::string> PluginLaunchArguments(int port, const std::string& uuid, const std::string& info,
                                               const std::string& registerEvent = kRegisterPlugin);

// Starts the plugin as the host does: `command` (the executable, or a runner and its arguments, as
// wine and velloran.exe) with the launch arguments for a host on `port`, and the current environment
// with `env` replacing or adding names. Throws std::runtime_error when it cannot be started.
std::unique_ptr<ChildProcess> LaunchPlugin(const std::vector<std::string>& command, int port, const std::string& uuid,
                                           const nlohmann::json& info = HostInfo(),
                                           const std::map<std::string, std::string>& env = {},
                                           const ChildOptions& options = {});
