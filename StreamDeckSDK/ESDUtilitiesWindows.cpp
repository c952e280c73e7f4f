// The running executable's path on Windows, from the loader, as UTF-16.
#include <windows.h>

#include <vector>

#include "ESDUtilities.h"

filesystem::path ESDUtilities::GetPluginExecutablePath() {
  static filesystem::path sPath;
  if (sPath.empty()) {
    // A path that fills the buffer may have been cut: grow it until the answer fits (long paths go
    // past MAX_PATH, up to 32767 characters).
    std::vector<wchar_t> buffer(MAX_PATH);
    while (buffer.size() <= 65536) {
      const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) break;
      if (length < buffer.size()) {
        sPath = filesystem::path(std::wstring(buffer.data(), length));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
  return sPath;
}
