// What the audio-layer contract tests need of a backend: a known machine to start from, and a way to
// change it "from elsewhere" (as the system settings or another program would), independent of the
// layer under test.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AudioDevices.h"

class AudioBackendDriver {
 public:
  virtual ~AudioBackendDriver() = default;
  virtual std::string Name() const = 0;

  // Brings the backend to its starting machine: at least two output and two input endpoints, every one
  // connected and unmuted, with a default in each direction. Called before every test.
  virtual void Reset() = 0;
  // Called after every test; removes whatever the test plugged in.
  virtual void TearDown() {}

  // The IDs of the starting machine's endpoints in one direction, as the layer names them.
  virtual std::vector<std::string> KnownDevices(Halvane::Audio::AudioDeviceDirection direction) = 0;

  // Plugs in a new device with an endpoint in each direction asked for; returns the IDs of its
  // endpoints, the input one first.
  virtual std::vector<std::string> PlugDevice(const std::string& name, bool input, bool output) = 0;
  virtual void UnplugDevice(const std::string& name) = 0;

  // The default as an independent client sees and sets it.
  virtual void SetDefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction, const std::string& id) = 0;
  virtual std::string DefaultElsewhere(Halvane::Audio::AudioDeviceDirection direction) = 0;

  virtual void SetMuteElsewhere(const std::string& id, bool muted) = 0;
  virtual bool MuteElsewhere(const std::string& id) = 0;

  // Volume as an independent client sees and sets it: one scalar per channel of the endpoint's
  // control, or one for a control of the whole endpoint. One value given sets every channel; the
  // change is one change of the machine.
  virtual void SetVolumeElsewhere(const std::string& /*id*/, const std::vector<float>& /*channels*/) {}
  virtual std::vector<float> VolumeElsewhere(const std::string& /*id*/) { return {}; }
  // Known endpoints whose channels have volumes of their own.
  virtual std::vector<std::string> ChannelVolumeEndpoints() { return {}; }
  // Why this driver cannot change volume elsewhere; empty when it can.
  virtual std::string CannotShowVolumeElsewhere() const { return "this driver does not change volume elsewhere"; }
  // Why the service lets no volume past full; empty when a client elsewhere can boost it.
  virtual std::string CannotBoostVolume() const { return "the service's volume ends at full"; }
  // Plugs in a device whose endpoints have no volume control; returns their IDs, the input one
  // first. Why that cannot be done, or empty.
  virtual std::string CannotPlugWithoutVolume() const { return "every endpoint of this service has a volume"; }
  virtual std::vector<std::string> PlugDeviceWithoutVolume(const std::string& /*name*/) { return {}; }

  // Why this machine keeps no mute (so neither a read after a set nor a change between clients can
  // be seen), or cannot show devices plugged in while the test runs; empty when it can. The
  // contract tests skip those cases with the reason.
  virtual std::string CannotShowMuteElsewhere() const { return {}; }
  virtual std::string CannotShowPlugging() const { return {}; }
  // True where the Communication role has a default of its own (Windows); elsewhere it reads "".
  virtual bool HasCommunicationRole() const { return false; }

  // Makes the service fail, from now until the test ends, to tell the state of one endpoint (as it
  // does for a device that goes away while it is read): empty when it can, else why not.
  virtual std::string CannotFailStateReads() const { return "the service tells no state apart from the list"; }
  virtual void FailStateReads(const std::string& /*id*/) {}
};

// The contract suite (AudioContractTests.cpp) is parameterised over backends: each test binary that
// links one backend instantiates it with that backend's drivers, e.g.
//   INSTANTIATE_TEST_SUITE_P(Sim, AudioContract, testing::Values(AudioBackendParam{"CoreAudioSim", make}),
//                            AudioBackendParamName);
struct AudioBackendParam {
  std::string name;
  std::function<std::unique_ptr<AudioBackendDriver>()> make;
};
inline void PrintTo(const AudioBackendParam& param, std::ostream* os) { *os << param.name; }
inline std::string AudioBackendParamName(const testing::TestParamInfo<AudioBackendParam>& info) {
  return info.param.name;
}

class AudioContract : public testing::TestWithParam<AudioBackendParam> {
 protected:
  void SetUp() override {
    driver = GetParam().make();
    driver->Reset();
  }
  void TearDown() override {
    if (driver) driver->TearDown();
  }
  std::unique_ptr<AudioBackendDriver> driver;
};
