// The audio layer on a PulseAudio server (PulseAudio itself, or PipeWire through its PulseAudio
// interface): output endpoints are the sinks, input endpoints the sources that are not monitors.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "AudioDevices.h"
#include "DeviceID.h"
#include "EndpointNames.h"
#include "Notifier.h"
#include "PulseConnection.h"

namespace Halvane::Audio {

using Pulse::Connection;

namespace {

using Subscription = NotifierSubscription;

std::shared_ptr<Notifier::Subscription> Subscribe(Notification::Kind kind, std::string id,
                                                  std::function<void(const Notification&)> deliver) {
  // Changes the server reported before now are not this subscriber's.
  Connection::Instance().Sync();
  return Notifier::Instance().Subscribe(kind, std::move(id), std::move(deliver));
}

}  // namespace

class DefaultChangeCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};
class MuteCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};
class VolumeCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};
class AudioDevicePlugEventCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};
class AudioServiceCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};

std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction) {
  std::map<std::string, AudioDeviceInfo> devices;
  const auto endpoints = Connection::Instance().ListEndpoints(direction);
  if (!endpoints) return devices;
  for (const auto& endpoint : *endpoints) {
    AudioDeviceInfo info = endpoint.info;
    info.direction = direction;
    devices.emplace(info.id, std::move(info));
  }
  return devices;
}

AudioDeviceState GetAudioDeviceState(const std::string& id) {
  const auto [direction, name] = SplitDeviceID(id);
  const auto endpoint = Connection::Instance().FindEndpoint(direction, name);
  return endpoint ? endpoint->info.state : AudioDeviceState::DeviceNotPresent;
}

std::string GetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role) {
  if (role != AudioDeviceRole::Default) return "";
  return Connection::Instance().DefaultID(direction).value_or(MakeDeviceID(direction, ""));
}

void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role, const std::string& deviceID) {
  if (role != AudioDeviceRole::Default) return;
  const auto [idDirection, name] = SplitDeviceID(deviceID);
  if (idDirection != direction) return;
  // Only a listed endpoint becomes the default: not a monitor, not a name the server would resolve.
  Connection& connection = Connection::Instance();
  if (!connection.FindEndpoint(direction, name)) return;
  connection.SetDefault(direction, name);
}

bool IsAudioDeviceMuted(const std::string& id) {
  const auto [direction, name] = SplitDeviceID(id);
  const auto endpoint = Connection::Instance().FindEndpoint(direction, name);
  if (!endpoint) throw device_not_available_error();
  return endpoint->muted;
}

namespace {

void SetAudioDeviceIsMuted(const std::string& id, bool muted) {
  const auto [direction, name] = SplitDeviceID(id);
  Connection& connection = Connection::Instance();
  if (!connection.FindEndpoint(direction, name) || !connection.SetMute(direction, name, muted)) {
    throw device_not_available_error();
  }
}

}  // namespace

void MuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, true); }

void UnmuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, false); }

// Every sink and source has a volume (in software where the hardware has none).
float GetAudioDeviceVolume(const std::string& id) {
  const auto [direction, name] = SplitDeviceID(id);
  const auto endpoint = Connection::Instance().FindEndpoint(direction, name);
  if (!endpoint) throw device_not_available_error();
  return endpoint->volume;
}

void SetAudioDeviceVolume(const std::string& id, float volume) {
  if (std::isnan(volume)) throw std::invalid_argument("SetAudioDeviceVolume: not a number");
  const auto [direction, name] = SplitDeviceID(id);
  const auto loudest = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0f, 1.0f) * PA_VOLUME_NORM));
  if (!Connection::Instance().SetVolume(direction, name, loudest)) throw device_not_available_error();
}

DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddDefaultAudioDeviceChangeCallback: empty callback");
  auto subscription = Subscribe(Notification::Kind::DefaultChanged, {},
                                [callback = std::move(callback)](const Notification& n) {
                                  callback(n.direction, AudioDeviceRole::Default, n.id);
                                });
  return DefaultChangeCallbackHandle(std::make_shared<DefaultChangeCallbackHandle::Impl>(std::move(subscription)));
}

MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id, std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceMuteUnmuteCallback: empty callback");
  // Told by the endpoint's own ID, however the caller spelled the direction word.
  const auto [direction, name] = SplitDeviceID(id);
  auto subscription = Subscribe(Notification::Kind::MuteChanged, MakeDeviceID(direction, name),
                                [callback = std::move(callback)](const Notification& n) { callback(n.muted); });
  return MuteCallbackHandle(std::make_shared<MuteCallbackHandle::Impl>(std::move(subscription)));
}

VolumeCallbackHandle AddAudioDeviceVolumeCallback(const std::string& id, std::function<void(float)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceVolumeCallback: empty callback");
  const auto [direction, name] = SplitDeviceID(id);
  auto subscription = Subscribe(Notification::Kind::VolumeChanged, MakeDeviceID(direction, name),
                                [callback = std::move(callback)](const Notification& n) { callback(n.volume); });
  return VolumeCallbackHandle(std::make_shared<VolumeCallbackHandle::Impl>(std::move(subscription)));
}

AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDevicePlugEventCallback: empty callback");
  auto subscription = Subscribe(Notification::Kind::Plugged, {}, [callback = std::move(callback)](
                                                                     const Notification& n) {
    callback(n.plugEvent, n.id);
  });
  return AudioDevicePlugEventCallbackHandle(
      std::make_shared<AudioDevicePlugEventCallbackHandle::Impl>(std::move(subscription)));
}

AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioServiceConnectionCallback: empty callback");
  auto subscription = Connection::Instance().SubscribeToService(
      [callback = std::move(callback)](const Notification& n) { callback(n.connected); });
  return AudioServiceCallbackHandle(std::make_shared<AudioServiceCallbackHandle::Impl>(std::move(subscription)));
}

}  // namespace Halvane::Audio
