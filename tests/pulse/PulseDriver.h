// The contract suite's driver for a PulseAudio server (PulseAudio, or PipeWire's PulseAudio interface):
// the private test server's virtual devices are the starting machine, pactl changes it from elsewhere,
// and a plugged device is a null sink or source loaded as a module. A change returns once pactl reads
// it back from the server; when the layer sees it is the test's to wait for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AudioBackendDriver.h"

class PulseDriver : public AudioBackendDriver {
 public:
  std::string Name() const override;
  void Reset() override;
  void TearDown() override;
  std::vector<std::string> KnownDevices(Halvane::Audio::AudioDeviceDirection direction) override;
  std::vector<std::string> PlugDevice(const std::string& name, bool input, bool output) override;
  void UnplugDevice(const std::string& name) override;
  void SetDefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction, const std::string& id) override;
  std::string DefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction) override;
  void SetMuteElsewhere(const std::string& id, bool muted) override;
  bool MuteElsewhere(const std::string& id) override;
  void SetVolumeElsewhere(const std::string& id, const std::vector<float>& channels) override;
  std::vector<float> VolumeElsewhere(const std::string& id) override;
  std::vector<std::string> ChannelVolumeEndpoints() override;
  std::string CannotShowVolumeElsewhere() const override { return {}; }
  std::string CannotBoostVolume() const override { return {}; }

 private:
  std::map<std::string, std::vector<std::string>> mModules;  // plugged name -> module indices
};

// Returns once the layer has handled every event the server sent it before now.
void SyncWithLayer();

// Sink and source names the server lists now.
std::vector<std::string> ServerEndpointNames(Halvane::Audio::AudioDeviceDirection direction);
// Loads a null sink (or a null source) with extra properties; returns the module index, empty on failure.
std::string LoadNullDevice(Halvane::Audio::AudioDeviceDirection direction, const std::string& name,
                           const std::string& properties = "");
bool UnloadModule(const std::string& index);

AudioBackendParam PulseBackendParam();
