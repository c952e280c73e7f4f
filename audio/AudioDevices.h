// The audio device layer: device model, enumeration, default-device and mute control, and change
// notifications. One contract, one implementation per platform (CoreAudio, libpulse).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace Halvane::Audio {

enum class AudioDeviceDirection : int32_t {
  Output = 0,
  Input = 1,
};

enum class AudioDeviceRole : int32_t {
  Default = 0,
  Communication = 1,
};

enum class AudioDeviceState : int32_t {
  Connected = 0,
  DeviceNotPresent = 1,
  DeviceDisabled = 2,
  DevicePresentNoConnection = 3,
};

enum class AudioDevicePlugEvent : int32_t {
  Added = 0,
  Removed = 1,
};

// One endpoint: a device in one direction.
struct AudioDeviceInfo {
  std::string id;             // "output/UID" or "input/UID"
  std::string interfaceName;  // identifies the physical device across IDs
  std::string endpointName;   // the endpoint within it (data source), may be empty
  std::string displayName;    // what a person sees
  AudioDeviceDirection direction;
  AudioDeviceState state;
};

class device_error : public std::runtime_error {
 public:
  explicit device_error(const char* message) : std::runtime_error(message) {}
};

class device_not_available_error : public device_error {
 public:
  device_not_available_error() : device_error("Device not available") {}
};

class operation_not_supported_error : public device_error {
 public:
  operation_not_supported_error() : device_error("Operation not supported") {}
};

// Device ID -> record, ascending by ID.
std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction);
AudioDeviceState GetAudioDeviceState(const std::string& id);

std::string GetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role);
void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role,
                             const std::string& deviceID);

bool IsAudioDeviceMuted(const std::string& id);
void MuteAudioDevice(const std::string& id);
void UnmuteAudioDevice(const std::string& id);

// A subscription lasts while any copy of its handle lives. Ending it waits for a callback in
// flight, so a subscriber destroyed right after its last handle is never called.
class DefaultChangeCallbackHandle {
 public:
  class Impl;
  DefaultChangeCallbackHandle() = default;
  explicit DefaultChangeCallbackHandle(const std::shared_ptr<Impl>& impl) : mImpl(impl) {}

 private:
  std::shared_ptr<Impl> mImpl;
};

class MuteCallbackHandle {
 public:
  class Impl;
  MuteCallbackHandle() = default;
  explicit MuteCallbackHandle(const std::shared_ptr<Impl>& impl) : mImpl(impl) {}

 private:
  std::shared_ptr<Impl> mImpl;
};

class AudioDevicePlugEventCallbackHandle {
 public:
  class Impl;
  AudioDevicePlugEventCallbackHandle() = default;
  explicit AudioDevicePlugEventCallbackHandle(const std::shared_ptr<Impl>& impl) : mImpl(impl) {}

 private:
  std::shared_ptr<Impl> mImpl;
};

class AudioServiceCallbackHandle {
 public:
  class Impl;
  AudioServiceCallbackHandle() = default;
  explicit AudioServiceCallbackHandle(const std::shared_ptr<Impl>& impl) : mImpl(impl) {}

 private:
  std::shared_ptr<Impl> mImpl;
};

// Each throws std::invalid_argument for an empty callback.
DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback);
MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id,
                                                    std::function<void(bool)> callback);
AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback);
// The connection to the audio service: false once when it is lost (or cannot be made), true once
// when it is back. A subscription made while the service cannot be reached is told so first. A
// service that is part of the system (CoreAudio) is never lost, and the callback never runs.
AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool connected)> callback);

}  // namespace Halvane::Audio
