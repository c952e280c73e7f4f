#include "SimAudioDriver.h"

#include <stdexcept>

#include "DeviceID.h"
#include "ServiceEventsDriver.h"
#include "SimMachine.h"
#include "SimNotifications.h"

namespace {

using CoreAudioSim::Direction;
using Halvane::Audio::AudioDeviceDirection;

Direction ToSim(AudioDeviceDirection direction) {
  return direction == AudioDeviceDirection::Input ? Direction::Input : Direction::Output;
}

class SimAudioDriver : public AudioBackendDriver, public ServiceEventsDriver {
 public:
  std::string Name() const override { return "CoreAudioSim"; }

  // Speakers and a microphone built in, with a volume of the whole endpoint, and a USB headset with
  // both directions, whose volume is per channel only.
  void Reset() override {
    CoreAudioSim::Reset();
    auto speakers = SimDevices::Device(41, "BuiltInSpeakerDevice", 1, 0);
    speakers.transport = SimDevices::kBuiltIn;
    speakers.output.jack = 1;
    speakers.output.volume = 1.0f;
    auto microphone = SimDevices::Device(52, "BuiltInMicrophoneDevice", 0, 1);
    microphone.transport = SimDevices::kBuiltIn;
    microphone.input.volume = 1.0f;
    auto headset = SimDevices::Device(60, "USBHeadset", 1, 1);
    headset.output.channelVolumes = {1.0f, 1.0f};
    headset.input.channelVolumes = {1.0f, 1.0f};
    CoreAudioSim::AddDevice(speakers);
    CoreAudioSim::AddDevice(microphone);
    CoreAudioSim::AddDevice(headset);
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    CoreAudioSim::SetDefaultDevice(Direction::Input, 52);
  }

  void TearDown() override {
    CoreAudioSim::ClearFailures();
    EXPECT_TRUE(CoreAudioSim::WaitForNotifications());
    EXPECT_EQ(CoreAudioSim::LiveStringCount(), 0u) << "strings from the service were not released";
  }

  std::vector<std::string> KnownDevices(AudioDeviceDirection direction) override {
    if (direction == AudioDeviceDirection::Input) return {"input/BuiltInMicrophoneDevice", "input/USBHeadset"};
    return {"output/BuiltInSpeakerDevice", "output/USBHeadset"};
  }

  std::vector<std::string> PlugDevice(const std::string& name, bool input, bool output) override {
    const std::string uid = name + "-UID";
    CoreAudioSim::AddDevice(SimDevices::Device(mNextNumber++, uid, output ? 2 : 0, input ? 1 : 0));
    std::vector<std::string> ids;
    if (input) ids.push_back(SimDevices::InputID(uid));
    if (output) ids.push_back(SimDevices::OutputID(uid));
    return ids;
  }

  void UnplugDevice(const std::string& name) override { CoreAudioSim::RemoveDevice(Number(name + "-UID")); }

  void SetDefaultElsewhere(AudioDeviceDirection direction, const std::string& id) override {
    CoreAudioSim::SetDefaultDevice(ToSim(direction), Number(UID(direction, id)));
  }

  std::string DefaultElsewhere(AudioDeviceDirection direction) override {
    const auto device = CoreAudioSim::FindDevice(CoreAudioSim::DefaultDevice(ToSim(direction)));
    return device && device->uid ? Halvane::Audio::MakeDeviceID(direction, *device->uid) : "";
  }

  void SetMuteElsewhere(const std::string& id, bool muted) override {
    const AudioDeviceDirection direction = DirectionOf(id);
    CoreAudioSim::SetMute(Number(UID(direction, id)), ToSim(direction), muted);
  }

  bool MuteElsewhere(const std::string& id) override {
    const AudioDeviceDirection direction = DirectionOf(id);
    return CoreAudioSim::IsMuted(Number(UID(direction, id)), ToSim(direction)).value_or(false);
  }

  // One change of the machine, however many elements it sets.
  void SetVolumeElsewhere(const std::string& id, const std::vector<float>& channels) override {
    const AudioDeviceDirection direction = DirectionOf(id);
    auto device = CoreAudioSim::FindDevice(Number(UID(direction, id)));
    CoreAudioSim::ScopeSpec& side = device->Scope(ToSim(direction));
    if (side.volume) {
      side.volume = channels.at(0);
    } else {
      for (std::size_t i = 0; i < side.channelVolumes.size(); ++i) {
        side.channelVolumes[i] = channels.size() == 1 ? channels[0] : channels.at(i);
      }
    }
    CoreAudioSim::UpdateDevice(*device);
  }

  std::vector<float> VolumeElsewhere(const std::string& id) override {
    const AudioDeviceDirection direction = DirectionOf(id);
    const auto device = CoreAudioSim::FindDevice(Number(UID(direction, id)));
    const CoreAudioSim::ScopeSpec& side = device->Scope(ToSim(direction));
    if (side.volume) return {*side.volume};
    std::vector<float> channels;
    for (const auto& volume : side.channelVolumes) {
      if (volume) channels.push_back(*volume);
    }
    return channels;
  }

  std::vector<std::string> ChannelVolumeEndpoints() override { return {"output/USBHeadset", "input/USBHeadset"}; }
  std::string CannotShowVolumeElsewhere() const override { return {}; }
  std::string CannotBoostVolume() const override { return "CoreAudio's volume scalar ends at 1.0"; }
  std::string CannotPlugWithoutVolume() const override { return {}; }
  // The devices PlugDevice adds have no volume.
  std::vector<std::string> PlugDeviceWithoutVolume(const std::string& name) override {
    return PlugDevice(name, true, true);
  }

  std::string CannotFailStateReads() const override { return {}; }
  // The service's answer for a device it no longer has.
  void FailStateReads(const std::string& id) override {
    const AudioDeviceDirection direction = DirectionOf(id);
    CoreAudioSim::FailWith(Number(UID(direction, id)), kAudioDevicePropertyTransportType,
                           direction == AudioDeviceDirection::Input ? kAudioObjectPropertyScopeInput
                                                                    : kAudioObjectPropertyScopeOutput,
                           kAudioHardwareBadDeviceError);
  }

  void ReplugElsewhere(const std::string& id) override {
    CoreAudioSim::ReplugDevice(Number(UID(DirectionOf(id), id)));
    EXPECT_TRUE(CoreAudioSim::WaitForNotifications());
  }

  void RestartServiceElsewhere() override { CoreAudioSim::RestartService(); }

 private:
  static AudioDeviceDirection DirectionOf(const std::string& id) { return Halvane::Audio::DeviceIDDirection(id); }

  static std::string UID(AudioDeviceDirection direction, const std::string& id) {
    const auto parts = Halvane::Audio::SplitDeviceID(id);
    if (parts.direction != direction || id != Halvane::Audio::MakeDeviceID(direction, parts.uid)) {
      throw std::invalid_argument("not an ID of that direction: " + id);
    }
    return parts.uid;
  }

  static AudioObjectID Number(const std::string& uid) {
    for (const auto& device : CoreAudioSim::Devices()) {
      if (device.uid == uid) return device.number;
    }
    throw std::invalid_argument("no device with UID " + uid);
  }

  AudioObjectID mNextNumber = 100;
};

}  // namespace

std::unique_ptr<AudioBackendDriver> MakeSimAudioDriver() { return std::make_unique<SimAudioDriver>(); }

INSTANTIATE_TEST_SUITE_P(Sim, AudioContract, testing::Values(AudioBackendParam{"CoreAudioSim", MakeSimAudioDriver}),
                         AudioBackendParamName);
