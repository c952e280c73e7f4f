#include "ESDLaunchArgumentsWindows.h"

#include <windows.h>

#include <climits>
#include <cwchar>
#include <vector>

#include "ESDMain.h"

std::string ESDArgumentToUTF8(const wchar_t* argument) {
  if (argument == nullptr) return {};
  const std::size_t size = std::wcslen(argument);
  if (size == 0 || size > INT_MAX) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate is written as U+FFFD, not refused.
  const int length = WideCharToMultiByte(CP_UTF8, 0, argument, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argument, static_cast<int>(size), text.data(), length, nullptr, nullptr);
  return text;
}

int esd_wmain(int argc, const wchar_t* const argv[], ESDBasePlugin* plugin) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0u);
  for (int i = 0; i < argc; ++i) arguments.push_back(ESDArgumentToUTF8(argv[i]));
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  return esd_main(argc, pointers.data(), plugin);
}
