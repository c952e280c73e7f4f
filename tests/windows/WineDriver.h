// The contract suite's driver for the Windows backend under Wine, against the private PulseAudio
// server (its null sinks and sources "Velloran Output 1/2" and "Velloran Input 1/2"). A change
// "elsewhere" is what Wine follows: its PulseAudio driver's registry values for the defaults, and
// the endpoint API used directly, not through the layer. Setting a default through the layer goes
// to the policy-configuration stand-in, registered in the process.
#pragma once

#include <string>
#include <vector>

#include "AudioBackendDriver.h"

class WineDriver : public AudioBackendDriver {
 public:
  WineDriver();  // initialises COM on this thread and registers the stand-in

  std::string Name() const override { return "Wine"; }
  // Both defaults of each direction on its first known endpoint, the communication ones on the
  // second, so that a change of the Default role moves nothing else.
  void Reset() override;
  std::vector<std::string> KnownDevices(Halvane::Audio::AudioDeviceDirection direction) override;

  std::vector<std::string> PlugDevice(const std::string& name, bool input, bool output) override;
  void UnplugDevice(const std::string& name) override;

  void SetDefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction, const std::string& id) override;
  std::string DefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction) override;
  void SetCommunicationElsewhere(Halvane::Audio::AudioDeviceDirection direction, const std::string& id);
  std::string CommunicationElsewhere(Halvane::Audio::AudioDeviceDirection direction);

  void SetMuteElsewhere(const std::string& id, bool muted) override;
  bool MuteElsewhere(const std::string& id) override;

  std::string CannotShowMuteElsewhere() const override;
  std::string CannotShowPlugging() const override;
  std::string CannotShowVolumeElsewhere() const override;
  bool HasCommunicationRole() const override { return true; }

  // The endpoint's own ID, without the layer's direction word.
  static std::wstring EndpointOf(const std::string& id);
};

AudioBackendParam WineBackendParam();
