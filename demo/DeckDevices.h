// What the deck page shows of the audio devices, and how the deck follows them. With a device file
// the plugin runs on the simulated service, and the deck follows the service's state file; without
// one it runs on the system's sound server, and the deck shows the plugin's device list and the
// server's defaults, asked again whenever the server reports a new default or a device coming or
// going.
#pragma once

// Before asio: asio picks its handler allocation from the standard library's feature macros, and a
// file that had read none would allocate with new what another frees with free.
#include <cstddef>

#include <asio/io_context.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "FileWatch.h"
#include "SimulatedDevices.h"
#ifdef VELLORAN_DECK_SOUND_SERVER
#include "AudioDevices.h"
#endif

class DeckDevices {
 public:
  struct Handlers {
    std::function<void()> askDeviceList;  // the plugin is to be asked for its device lists
    std::function<void()> changed;        // View() has changed
    std::function<void(const std::string&)> log;
  };

  // `devicesFile` empty: the system's sound server. The working copies live in `stateDir`.
  DeckDevices(asio::io_context& io, const std::string& devicesFile, const std::string& stateDir, Handlers handlers);
  DeckDevices(const DeckDevices&) = delete;
  DeckDevices& operator=(const DeckDevices&) = delete;

  bool Simulated() const { return mSimulated.has_value(); }
  // The plugin's environment for the simulated service: the device file and the state file.
  std::map<std::string, std::string> PluginEnvironment() const;
  // {"defaults": ..., "devices": [...]}; "system": true under the sound server.
  nlohmann::json View() const;

  // Under the sound server: the plugin's answer with its device lists.
  void TakeDeviceList(const nlohmann::json& list);
  // On the simulated service, "from elsewhere": true when the working copy changed and the plugin
  // is to re-read it.
  bool SetDefault(const std::string& direction, long long number) const;
  bool SetPresent(long long number, bool present);
  bool SetMute(long long number, const std::string& direction, bool muted);
  bool SetVolume(long long number, const std::string& direction, double volume);

 private:
  asio::io_context& mIo;
  Handlers mHandlers;
  std::optional<SimulatedDevices> mSimulated;
  std::string mDeviceFile;
  std::string mStateFile;
  std::optional<FileWatch> mStateWatch;
  nlohmann::json mSystemDevices;
#ifdef VELLORAN_DECK_SOUND_SERVER
  Halvane::Audio::DefaultChangeCallbackHandle mDefaultWatch;
  Halvane::Audio::AudioDevicePlugEventCallbackHandle mPlugWatch;
#endif

  void StateFileChanged();
  void WatchSoundServer();
};
