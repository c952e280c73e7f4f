// velloran-deck: plays the Stream Deck host for the real plugin and shows the keys in a browser.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Deck.h"

namespace {

constexpr const char* kUsage =
    "usage: velloran-deck --plugin EXECUTABLE --bundle DIR --web DIR --state DIR\n"
    "                     [--devices FILE] [--port N] [--language CODE]\n"
    "  --plugin    the plugin executable to run (velloran-sim or velloran)\n"
    "  --bundle    the plugin folder com.halvane.velloran.sdPlugin (manifest, images, settings page)\n"
    "  --web       the deck's page (demo/web)\n"
    "  --state     where the keys and the working device file are kept\n"
    "  --devices   the simulated service's device file; leave out for the system's sound server\n"
    "  --port      the port on 127.0.0.1 (default: any free port)\n"
    "  --language  the host language handed to the plugin and its settings page (default: en)\n";

}  // namespace

int main(int argc, char* argv[]) {
  DeckOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "velloran-deck: " << flag << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--plugin") {
      options.pluginPath = value;
    } else if (flag == "--bundle") {
      options.bundleDir = value;
    } else if (flag == "--web") {
      options.webDir = value;
    } else if (flag == "--state") {
      options.stateDir = value;
    } else if (flag == "--devices") {
      options.devicesFile = value;
    } else if (flag == "--language") {
      options.language = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::cerr << "velloran-deck: --port takes a number from 0 to 65535\n";
        return 2;
      }
      options.port = static_cast<int>(port);
    } else {
      std::cerr << "velloran-deck: unknown option " << flag << "\n" << kUsage;
      return 2;
    }
  }
  if (options.pluginPath.empty() || options.bundleDir.empty() || options.webDir.empty() ||
      options.stateDir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return RunDeck(options);
  } catch (const std::exception& error) {
    std::cerr << "velloran-deck: " << error.what() << "\n";
    return 1;
  }
}
