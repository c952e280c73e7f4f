// How a Stream Deck host launches Velloran and names its actions, for everything that plays the
// host.
#pragma once

#include <string>
#include <vector>

inline const char* const kSetAction = "com.halvane.velloran.set";
inline const char* const kToggleAction = "com.halvane.velloran.toggle";
inline const char* const kMuteAction = "com.halvane.velloran.mute";
inline const char* const kCycleAction = "com.halvane.velloran.cycle";
inline const char* const kRegisterPlugin = "registerPlugin";

// The four launch arguments: -port, -pluginUUID, -registerEvent and -info (the host information as
// JSON text).
std::vector<std::string> PluginLaunchArguments(int port, const std::string& uuid, const std::string& info,
                                               const std::string& registerEvent = kRegisterPlugin);
