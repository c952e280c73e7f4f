// The virtual deck's side of the simulated audio service. The deck keeps the catalogue of devices
// (the shipped device file) and which of them are unplugged, and hands the service a working copy
// (VELLORAN_SIM_AUDIO) that it re-reads on SIGHUP. What the service then has, its defaults,
// plugged-in devices and their mutes and volumes, comes back through the service's state file
// (VELLORAN_SIM_STATE), and the next working copy carries it on.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class SimulatedDevices {
 public:
  // Reads the shipped device file and writes the first working copy to `workingPath`; throws
  // std::runtime_error when either fails.
  SimulatedDevices(const std::string& sourcePath, std::string workingPath);

  // Takes the service's state file. False when it cannot be read or nothing changed.
  bool TakeState(const std::string& text);

  // What the page shows: {"defaults": {"output": n, "input": n}, "devices": [...]}, each device
  // with its "mute" and "volume" (0 to 1) by direction where it has them.
  nlohmann::json View() const;

  // Each writes the working copy for the service to read; the change shows once its state file
  // reports it. "From elsewhere": false when the service does not have the device in that direction.
  bool SetDefault(const std::string& direction, long long number) const;
  // Plugs a device in or pulls it out; false for a device not in the catalogue.
  bool SetPresent(long long number, bool present);
  // A plugged-in device's mute or volume in "output" or "input"; false when it has no such control
  // there. A volume is clamped to 0 to 1, as the service does.
  bool SetMute(long long number, const std::string& direction, bool muted);
  bool SetVolume(long long number, const std::string& direction, double volume);

 private:
  // A direction's mute and volume, where the device has them.
  struct Level {
    std::optional<bool> mute;
    std::optional<double> volume;
    bool operator==(const Level& other) const { return mute == other.mute && volume == other.volume; }
  };
  using Levels = std::array<Level, 2>;  // output, input
  struct Listed {
    long long number = 0;
    bool output = false;
    bool input = false;
    Levels levels;
  };
  std::string mWorkingPath;
  std::vector<nlohmann::json> mCatalogue;  // the records of the shipped file, in its order
  std::set<long long> mUnplugged;
  // Each device's mutes and volumes as the service last had them (until then: the shipped file's);
  // kept while it is unplugged, as the system keeps them.
  std::map<long long, Levels> mLevels;
  // The service's machine, from its state file (until the first one: the shipped file).
  long long mDefaultOutput = 0;
  long long mDefaultInput = 0;
  std::vector<Listed> mListed;

  const Listed* FindListed(long long number) const;
  static Levels ReadLevels(const nlohmann::json& record);
  // The level of a plugged-in device's direction; null when it is not listed there.
  Level* PluggedLevel(long long number, const std::string& direction);
  // The working copy, every device of the catalogue with the unplugged ones marked so.
  void Write(long long defaultOutput, long long defaultInput) const;
};
