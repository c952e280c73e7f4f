// The virtual deck: a stand-in for the Stream Deck host that runs the real plugin and shows its keys
// on a web page, with the plugin's own settings page beside them. Everything is served on
// 127.0.0.1 only.
#pragma once

#include <string>

struct DeckOptions {
  std::string pluginPath;   // the plugin executable
  std::string bundleDir;    // com.halvane.velloran.sdPlugin: manifest, images, settings page
  std::string webDir;       // the deck's own page
  std::string stateDir;     // keys.json, and the working copy of the device file
  std::string devicesFile;  // the simulated service's device file; empty for the system's sound
  std::string language = "en";
  int port = 0;  // 0: any free port
};

// Runs until SIGINT or SIGTERM; returns the process exit status.
int RunDeck(const DeckOptions& options);
