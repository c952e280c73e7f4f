// The running executable's path on Linux, from /proc/self/exe.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ESDUtilities.h"

filesystem::path ESDUtilities::GetPluginExecutablePath() {
  static filesystem::path sPath;
  if (sPath.empty()) {
    // readlink does not say whether it truncated: grow the buffer until the answer fits.
    std::vector<char> buffer(256);
    while (true) {
      const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) break;
      const auto size = static_cast<std::size_t>(length);
      if (size < buffer.size()) {
        sPath = std::string(buffer.data(), strnlen(buffer.data(), size));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
  return sPath;
}
