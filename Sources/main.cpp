#include "ESDMain.h"
#include "VelloranStreamDeckPlugin.h"

int main(int argc, char* argv[]) {
  // Created before any argument is looked at, and never destroyed: it lives until the process ends.
  static VelloranStreamDeckPlugin* const sPlugin = new VelloranStreamDeckPlugin();
  return esd_main(argc, argv, sPlugin);
}
