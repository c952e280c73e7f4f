// The audio device layer: device model, enumeration, default-device, mute and volume control, and
// change notifications. One contract, one implementation per platform (CoreAudio, libpulse, the Windows
// endpoint API); every backend keeps the rules written here.
//
// Errors. The layer throws only what each function below names: device_not_available_error (the
// endpoint is not there, or went away while it was read) and operation_not_supported_error (the
// endpoint cannot do it), both device_error; std::invalid_argument for an empty callback; and
// the standard library's own errors (out of memory). Every other failure of the platform is quiet
// and gives the empty or "not there" answer the function names.
//
// IDs. A device ID is "output/UID" or "input/UID" (DeviceID.h). Any other string is read by the
// same rule on every backend: input only when the text before the first "/" is exactly "input",
// output otherwise, the UID being what follows the first "/".
//
// Threads. Every function may be called from any thread, also from inside a callback. Every
// callback runs on the layer's one notification thread (never on the caller's or a platform
// thread), one call at a time, in the order the changes were seen, with no platform lock held. What
// a callback throws ends that call only.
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

// Device ID -> record, ascending by ID. Throws nothing: an endpoint whose state cannot be read is
// listed as DeviceNotPresent, and a service that cannot be reached gives an empty map.
std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction);
// DeviceNotPresent for an ID that names no endpoint (the empty ID too). Throws
// device_not_available_error when the endpoint went away while its state was read, and
// operation_not_supported_error when the service cannot tell its state.
AudioDeviceState GetAudioDeviceState(const std::string& id);

// Throws nothing. The direction word and "/" alone when the direction has no default or the
// service cannot be reached; the empty string for a role the platform has no default for.
std::string GetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role);
// A change the layer refuses (an ID of the other direction, an ID that names no endpoint or one that
// cannot be the default, a role the platform has no default for) changes nothing, raises nothing and
// is not told. Throws operation_not_supported_error where the platform offers no way to change a
// default (Windows without its policy-configuration interface), and device_error saying how when the
// service fails a change it was asked for; nothing else.
void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role,
                             const std::string& deviceID);

// Each throws device_not_available_error when the ID names no endpoint that can be reached now (none
// was there, it went away, the service is gone), operation_not_supported_error when the endpoint
// has no mute (or none that can be set), and device_error when the service fails the call.
bool IsAudioDeviceMuted(const std::string& id);
void MuteAudioDevice(const std::string& id);
void UnmuteAudioDevice(const std::string& id);

// Volume is a scalar, 0.0 silent to 1.0 full, as the system's volume slider shows it. Where the
// endpoint's channels differ, it is the loudest channel's. A service that lets volume go past full
// (a sound server's boost) is read as it is, above 1.0. Each throws device_not_available_error and
// operation_not_supported_error (no volume control) as mute does.
float GetAudioDeviceVolume(const std::string& id);
// Clamped to 0.0 to 1.0; every channel is scaled by the same factor, so their balance stays. A
// volume the endpoint already has changes nothing and is not told. Also throws
// std::invalid_argument for a volume that is not a number.
void SetAudioDeviceVolume(const std::string& id, float volume);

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

class VolumeCallbackHandle {
 public:
  class Impl;
  VolumeCallbackHandle() = default;
  explicit VolumeCallbackHandle(const std::shared_ptr<Impl>& impl) : mImpl(impl) {}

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

// Each throws std::invalid_argument for an empty callback, and nothing else: a subscription to an
// endpoint that is not there is made all the same and is never called. Each callback runs on the
// notification thread (above).

// Every change of a default: the direction, the role and the new default's ID (the direction word
// and "/" alone when there is none).
DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback);
// Every change of the endpoint's mute: true when it is muted.
MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id,
                                                    std::function<void(bool)> callback);
// Every change of the endpoint's volume, once, with the new volume (as GetAudioDeviceVolume reads
// it), whoever made it.
VolumeCallbackHandle AddAudioDeviceVolumeCallback(const std::string& id, std::function<void(float)> callback);
// Endpoints that come (Added) and go (Removed), by ID; those present at subscription are not told.
AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback);
// The connection to the audio service: false once when it is lost (or cannot be made), true once
// when it is back. A subscription made while the service cannot be reached is told so first. On
// CoreAudio a restart of coreaudiod is told so, once its listeners and defaults are back.
AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool connected)> callback);

}  // namespace Halvane::Audio
