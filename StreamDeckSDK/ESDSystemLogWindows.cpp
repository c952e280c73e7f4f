// The system log on Windows: the debugger output (DebugView, a debugger), as UTF-16.
#include <windows.h>

#include <algorithm>
#include <string>

#include "ESDLogger.h"

void ESDLogger::LogToSystem(const std::string& inMessage) {
  std::wstring text;
  if (!inMessage.empty()) {
    const int size = static_cast<int>(std::min<std::size_t>(inMessage.size(), 0x7fffffff));
    const int length = MultiByteToWideChar(CP_UTF8, 0, inMessage.data(), size, nullptr, 0);
    if (length > 0) {
      text.resize(static_cast<std::size_t>(length));
      MultiByteToWideChar(CP_UTF8, 0, inMessage.data(), size, text.data(), length);
    } else {
      // Not UTF-8: shown byte by byte rather than lost.
      text.assign(inMessage.begin(), inMessage.end());
    }
  }
  text += L"\n";
  OutputDebugStringW(text.c_str());
}
