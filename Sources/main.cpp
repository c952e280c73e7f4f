#include "ESDMain.h"
#include "VelloranStreamDeckPlugin.h"

#ifdef _WIN32
#include "ESDLaunchArgumentsWindows.h"
#endif

namespace {
// Created before any argument is looked at, and never destroyed: it lives until the process ends.
VelloranStreamDeckPlugin* Plugin() {
  static VelloranStreamDeckPlugin* const sPlugin = new VelloranStreamDeckPlugin();
  return sPlugin;
}
}  // namespace

#ifdef _WIN32
// The arguments in UTF-16, as the system keeps them (linked with -municode).
int wmain(int argc, wchar_t* argv[]) { return esd_wmain(argc, argv, Plugin()); }
#else
int main(int argc, char* argv[]) { return esd_main(argc, argv, Plugin()); }
#endif
