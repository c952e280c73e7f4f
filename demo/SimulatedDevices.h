// The virtual deck's side of the simulated audio service. The deck keeps the catalogue of devices
// (the shipped device file) and which of them are unplugged, and hands the service a working copy
// (VELLORAN_SIM_AUDIO) that it re-reads on SIGHUP. What the service then has, its defaults and
// plugged-in devices, comes back through the service's state file (VELLORAN_SIM_STATE).
#pragma once

#include <nlohmann/json.hpp>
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

  // What the page shows: {"defaults": {"output": n, "input": n}, "devices": [...]}.
  nlohmann::json View() const;

  // Each writes the working copy for the service to read; the change shows once its state file
  // reports it. "From elsewhere": false when the service does not have the device in that direction.
  bool SetDefault(const std::string& direction, long long number) const;
  // Plugs a device in or pulls it out; false for a device not in the catalogue.
  bool SetPresent(long long number, bool present);

 private:
  struct Listed {
    long long number = 0;
    bool output = false;
    bool input = false;
  };
  std::string mWorkingPath;
  std::vector<nlohmann::json> mCatalogue;  // the records of the shipped file, in its order
  std::set<long long> mUnplugged;
  // The service's machine, from its state file (until the first one: the shipped file).
  long long mDefaultOutput = 0;
  long long mDefaultInput = 0;
  std::vector<Listed> mListed;

  const Listed* FindListed(long long number) const;
  // The working copy, every device of the catalogue with the unplugged ones marked so.
  void Write(long long defaultOutput, long long defaultInput) const;
};
