// Slash-separated path helpers, the running executable's path, and sleeping.
#pragma once

#include <string>

#include "ESDFilesystem.h"

class ESDUtilities {
 public:
  // Sleeps the full time asked for; a negative value does not sleep.
  static void DoSleep(int inMilliseconds);
  static std::string AddPathComponent(const std::string& inPath, const std::string& inComponentToAdd);
  static std::string GetParentDirectoryPath(const std::string& inPath);
  static std::string GetFileName(const std::string& inPath);
  // As the system reports it: not canonical, links not resolved. Cached after the first success.
  static filesystem::path GetPluginExecutablePath();
};
