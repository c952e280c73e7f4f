// The virtual deck's view of the simulated audio service: the device file it hands to velloran-sim
// (VELLORAN_SIM_AUDIO), edited here and re-read by the service on SIGHUP.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class SimulatedDevices {
 public:
  // Reads the shipped device file; throws std::runtime_error when it cannot be used.
  explicit SimulatedDevices(const std::string& sourcePath);

  // Writes the present devices and the defaults to `path`, replacing it in one step.
  void Write(const std::string& path) const;

  // What the page shows: {"defaults": {"output": n, "input": n}, "devices": [...]}.
  nlohmann::json View() const;

  // "From elsewhere": false when the device is not plugged in or lacks that direction.
  bool SetDefault(const std::string& direction, long long number);
  // Plugs a device in or pulls it out; a default on a pulled device moves to the first present
  // device of that direction, as the system would pick another one.
  bool SetPresent(long long number, bool present);

  // Follows a change the plugin made: `deviceID` ("output/UID") became the default. False when
  // it names no present device or nothing changed.
  bool NoteDefault(const std::string& deviceID);

  // The ID a key's saved device stands for now, by the plugin's matching rules ("ID" or "Fuzzy").
  std::string Resolve(const nlohmann::json& device, const std::string& direction,
                      const std::string& matchStrategy) const;

 private:
  struct Device {
    nlohmann::json record;  // as in the device file
    bool present = true;
  };
  std::vector<Device> mDevices;
  long long mDefaultOutput = 0;
  long long mDefaultInput = 0;

  const Device* Find(long long number) const;
  const Device* FindByID(const std::string& deviceID) const;
  static bool HasDirection(const Device& device, const std::string& direction);
  static bool IsConnected(const Device& device, const std::string& direction);
  static std::string InterfaceName(const Device& device);
  static std::string EndpointName(const Device& device, const std::string& direction);
  long long& DefaultOf(const std::string& direction);
};
