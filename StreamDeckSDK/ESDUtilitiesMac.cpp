// The running executable's path on macOS, from the loader.
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ESDUtilities.h"

filesystem::path ESDUtilities::GetPluginExecutablePath() {
  static filesystem::path sPath;
  if (sPath.empty()) {
    // A first call without a buffer reports the size needed.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    if (size > 0) {
      std::vector<char> buffer(size, '\0');
      if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
        sPath = std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
      }
    }
  }
  return sPath;
}
