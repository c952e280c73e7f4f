// The floor plugin's process: the frame's entry and nothing else.
#include "ESDMain.h"
#include "FloorPlugin.h"

int main(int argc, char* argv[]) {
  // Lives until the process ends, as Velloran's plugin does.
  static FloorPlugin* const sPlugin = new FloorPlugin();
  return esd_main(argc, argv, sPlugin);
}
