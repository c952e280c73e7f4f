// The audio device layer on CoreAudio.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "AudioDevices.h"
#include "DeviceID.h"
#include "Notifier.h"
#include "PlugEvents.h"

namespace Halvane::Audio {
namespace {

constexpr std::size_t kStringBufferSize = 1024;

const AudioObjectPropertyAddress gDeviceListProp = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};

template <typename T>
constexpr UInt32 SizeOf() {
  return static_cast<UInt32>(sizeof(T));
}

AudioObjectPropertyScope ScopeFor(AudioDeviceDirection direction) {
  if (direction == AudioDeviceDirection::Input) return kAudioObjectPropertyScopeInput;
  return kAudioObjectPropertyScopeOutput;
}

AudioObjectPropertySelector DefaultDeviceSelector(AudioDeviceDirection direction) {
  if (direction == AudioDeviceDirection::Input) return kAudioHardwarePropertyDefaultInputDevice;
  return kAudioHardwarePropertyDefaultOutputDevice;
}

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Releases a string obtained from the service, also when a conversion throws.
class OwnedCFString {
 public:
  OwnedCFString() = default;
  explicit OwnedCFString(CFStringRef string) : mString(string) {}
  OwnedCFString(const OwnedCFString&) = delete;
  OwnedCFString& operator=(const OwnedCFString&) = delete;
  ~OwnedCFString() {
    if (mString != nullptr) CFRelease(mString);
  }
  CFStringRef Get() const { return mString; }
  CFStringRef* Receive() { return &mString; }

 private:
  CFStringRef mString = nullptr;
};

std::string Utf8StringFromCFString(CFStringRef text, std::size_t bufferSize) {
  if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return direct;
  if (bufferSize == 0) return {};
  std::vector<char> buffer(bufferSize);
  // On failure the buffer's contents are undefined, possibly unterminated: give nothing.
  if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(bufferSize), kCFStringEncodingUTF8)) return {};
  return std::string(buffer.data(), strnlen(buffer.data(), bufferSize));
}

// A string property at 'glob'; empty when the device gives none. The status is not examined.
std::string GetStringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = Address(selector, kAudioObjectPropertyScopeGlobal);
  OwnedCFString string;
  UInt32 size = SizeOf<CFStringRef>();
  AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, string.Receive());
  if (string.Get() == nullptr) return {};
  return Utf8StringFromCFString(string.Get(), kStringBufferSize);
}

// Cut to what a 1024-byte buffer holds, as IDs stored in settings always were.
std::string MakeDeviceID(AudioObjectID device, AudioDeviceDirection direction) {
  std::string id = MakeDeviceID(direction, GetStringProperty(device, kAudioDevicePropertyDeviceUID));
  if (id.size() >= kStringBufferSize) id.resize(kStringBufferSize - 1);
  return id;
}

struct ParsedDeviceID {
  AudioObjectID device;
  AudioDeviceDirection direction;
};

ParsedDeviceID ParseDeviceID(const std::string& id) {
  const auto [direction, uid] = SplitDeviceID(id);

  AudioObjectID device = kAudioObjectUnknown;
  // A UID that is not valid UTF-8 names no device.
  const OwnedCFString uidString(CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8));
  if (uidString.Get() == nullptr) return {device, direction};
  CFStringRef uidRef = uidString.Get();
  AudioValueTranslation translation = {&uidRef, SizeOf<CFStringRef>(), &device, SizeOf<AudioObjectID>()};
  const AudioObjectPropertyAddress address =
      Address(kAudioHardwarePropertyDeviceForUID, kAudioObjectPropertyScopeGlobal);
  UInt32 size = SizeOf<AudioValueTranslation>();
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &translation);
  return {device, direction};
}

void ThrowForStatus(OSStatus status) {
  switch (status) {
    case kAudioHardwareBadDeviceError:
    case kAudioHardwareBadObjectError:
      throw device_not_available_error();
    case kAudioHardwareUnsupportedOperationError:
    case kAudioHardwareUnknownPropertyError:
      throw operation_not_supported_error();
    default:
      break;
  }
}

template <typename T>
T GetAudioObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value = 0;
  UInt32 size = SizeOf<T>();
  ThrowForStatus(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value));
  return value;
}

// The size of a device's stream list in a scope; 0 when it has none. The status is not examined.
UInt32 StreamsSize(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreams, scope);
  UInt32 size = 0;
  AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
  return size;
}

// All device numbers, in the service's order; a failed read gives an empty list.
std::vector<AudioObjectID> ReadDeviceList() {
  UInt32 size = 0;
  AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &gDeviceListProp, 0, nullptr, &size);
  if (size < SizeOf<AudioObjectID>()) return {};
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &gDeviceListProp, 0, nullptr, &size, devices.data());
  return devices;
}

// The name of the device's current data source in the direction, empty when it has none.
std::string GetDataSourceName(AudioObjectID device, AudioDeviceDirection direction) {
  const AudioObjectPropertyScope scope = ScopeFor(direction);
  UInt32 source = 0;
  try {
    source = GetAudioObjectProperty<UInt32>(device, Address(kAudioDevicePropertyDataSource, scope));
  } catch (const operation_not_supported_error&) {
    return {};
  }
  OwnedCFString name;
  AudioValueTranslation translation = {&source, SizeOf<UInt32>(), name.Receive(), SizeOf<CFStringRef>()};
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDataSourceNameForIDCFString, scope);
  UInt32 size = SizeOf<AudioValueTranslation>();
  AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &translation);
  if (name.Get() == nullptr) return {};
  return Utf8StringFromCFString(name.Get(), kStringBufferSize);
}

void SetAudioDeviceIsMuted(const std::string& id, bool muted) {
  const ParsedDeviceID parsed = ParseDeviceID(id);
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyMute, ScopeFor(parsed.direction));
  const UInt32 value = muted ? 1 : 0;
  ThrowForStatus(AudioObjectSetPropertyData(parsed.device, &address, 0, nullptr, SizeOf<UInt32>(), &value));
}

// --- Listeners -------------------------------------------------------------------------------
//
// The HAL calls a listener on its own thread, perhaps while another thread of ours is inside the HAL
// and holds a lock a subscriber would wait for: waiting there can deadlock inside the HAL. So a
// listener only records the call and posts it to the layer's notification thread, which reads the
// property and calls the subscriber. The client pointer the HAL gets is the subscription's key, not
// an address: a late call for a removed listener finds no subscription and does nothing.

// Since 10.6 the HAL attaches its notifications to the main run loop unless told otherwise, and no
// run loop ever runs on our main thread (it runs the WebSocket loop): without this no listener
// would ever be called. NULL makes the HAL deliver them on a thread of its own. Once per process;
// a refusal leaves nothing better to do, so the status is not examined.
void UseTheHALsOwnNotificationThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    const AudioObjectPropertyAddress address =
        Address(kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal);
    CFRunLoopRef runLoop = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, SizeOf<CFRunLoopRef>(), &runLoop);
  });
}

// One property listener registered with the service, from construction to destruction, and the
// subscription on the notification thread its calls go to.
class PropertyListener {
 public:
  using Deliver = std::function<void(const Notification&)>;

  PropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, Deliver deliver)
      : mObject(object),
        mAddress(address),
        mSubscription(Notifier::Instance().Subscribe(Notification::Kind::ListenerCalled, {}, std::move(deliver))),
        mClient(reinterpret_cast<void*>(static_cast<std::uintptr_t>(Notifier::Key(*mSubscription)))) {
    UseTheHALsOwnNotificationThread();
    AudioObjectAddPropertyListener(mObject, &mAddress, &OSCallback, mClient);
  }
  PropertyListener(const PropertyListener&) = delete;
  PropertyListener& operator=(const PropertyListener&) = delete;
  // Removes the listener, then waits until the notification thread is not calling this
  // subscriber (unless this is that thread).
  ~PropertyListener() {
    AudioObjectRemovePropertyListener(mObject, &mAddress, &OSCallback, mClient);
    Notifier::Instance().Unsubscribe(mSubscription);
  }

  // Records the call for the notification thread; nothing here waits on a subscriber.
  static OSStatus OSCallback(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
    // Nothing may unwind into the service: a call that cannot be recorded is dropped.
    try {
      Notification n;
      n.kind = Notification::Kind::ListenerCalled;
      n.target = reinterpret_cast<std::uintptr_t>(client);
      Notifier::Instance().Post(std::move(n));
    } catch (...) {
    }
    return noErr;
  }

 private:
  const AudioObjectID mObject;
  const AudioObjectPropertyAddress mAddress;
  const std::shared_ptr<Notifier::Subscription> mSubscription;
  void* const mClient;
};

// One watched property and the function it forwards the new value to. The notification thread
// reads the property from the watched object (the one the service's call names), at the watched
// address, and forwards it; a read that fails skips that notification.
template <typename T>
class BaseCallbackHandleImpl {
 public:
  BaseCallbackHandleImpl(std::function<void(T)> callback, AudioObjectID object,
                         const AudioObjectPropertyAddress& address)
      : mProperty(address),
        mObject(object),
        mListener(mObject, mProperty, Forwarder(mObject, mProperty, std::move(callback))) {}
  BaseCallbackHandleImpl(const BaseCallbackHandleImpl&) = delete;
  BaseCallbackHandleImpl& operator=(const BaseCallbackHandleImpl&) = delete;
  virtual ~BaseCallbackHandleImpl() = default;

 private:
  // Owns what it uses, since a callback that ends its own subscription destroys the watcher while
  // the call is still running.
  static PropertyListener::Deliver Forwarder(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::function<void(T)> callback) {
    return [object, address, callback = std::move(callback)](const Notification&) {
      const UInt32 value = GetAudioObjectProperty<UInt32>(object, address);
      if constexpr (std::is_same_v<T, bool>) {
        callback(value != 0);
      } else {
        callback(value);
      }
    };
  }

  const AudioObjectPropertyAddress mProperty;
  const AudioObjectID mObject;
  PropertyListener mListener;
};

}  // namespace

// --- Enumeration and state --------------------------------------------------------------------

AudioDeviceState GetAudioDeviceState(const std::string& id) {
  const ParsedDeviceID parsed = ParseDeviceID(id);
  if (parsed.device == kAudioObjectUnknown) return AudioDeviceState::DeviceNotPresent;
  const AudioObjectPropertyScope scope = ScopeFor(parsed.direction);
  const UInt32 transport =
      GetAudioObjectProperty<UInt32>(parsed.device, Address(kAudioDevicePropertyTransportType, scope));
  if (transport == kAudioDeviceTransportTypeBuiltIn) return AudioDeviceState::Connected;
  const AudioObjectPropertyAddress jack = Address(kAudioDevicePropertyJackIsConnected, scope);
  if (!AudioObjectHasProperty(parsed.device, &jack)) return AudioDeviceState::Connected;
  return GetAudioObjectProperty<UInt32>(parsed.device, jack) == 0 ? AudioDeviceState::DevicePresentNoConnection
                                                                  : AudioDeviceState::Connected;
}

std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction) {
  std::map<std::string, AudioDeviceInfo> devices;
  for (const AudioObjectID device : ReadDeviceList()) {
    if (StreamsSize(device, ScopeFor(direction)) == 0) continue;
    const std::string manufacturer = GetStringProperty(device, kAudioObjectPropertyManufacturer);
    const std::string modelUID = GetStringProperty(device, kAudioDevicePropertyModelUID);
    AudioDeviceInfo info;
    info.id = MakeDeviceID(device, direction);
    info.interfaceName = manufacturer + "/" + modelUID;
    info.direction = direction;
    std::string dataSourceName;
    // A device that cannot tell its state or data source (one that goes away while it is read) is
    // listed as not present, so the other devices are not lost with it.
    try {
      info.state = GetAudioDeviceState(info.id);
      dataSourceName = GetDataSourceName(device, direction);
    } catch (const device_error&) {
      info.state = AudioDeviceState::DeviceNotPresent;
    }
    if (!dataSourceName.empty()) {
      info.endpointName = dataSourceName;
      info.displayName = dataSourceName;
    } else {
      info.displayName = GetStringProperty(device, kAudioObjectPropertyName);
    }
    // The first device with a given ID wins.
    devices.emplace(info.id, std::move(info));
  }
  return devices;
}

// --- Default device and mute ------------------------------------------------------------------

std::string GetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role) {
  if (role != AudioDeviceRole::Default) return {};
  const AudioObjectPropertyAddress address = Address(DefaultDeviceSelector(direction), kAudioObjectPropertyScopeGlobal);
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = SizeOf<AudioObjectID>();
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
  return MakeDeviceID(device, direction);
}

void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role, const std::string& deviceID) {
  if (role != AudioDeviceRole::Default) return;
  const ParsedDeviceID parsed = ParseDeviceID(deviceID);
  if (parsed.direction != direction) return;
  const AudioObjectPropertyAddress address = Address(DefaultDeviceSelector(direction), kAudioObjectPropertyScopeGlobal);
  // A refused change leaves the default as it was; the caller is not told.
  AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, SizeOf<AudioObjectID>(),
                             &parsed.device);
}

bool IsAudioDeviceMuted(const std::string& id) {
  const ParsedDeviceID parsed = ParseDeviceID(id);
  return GetAudioObjectProperty<UInt32>(parsed.device, Address(kAudioDevicePropertyMute, ScopeFor(parsed.direction))) !=
         0;
}

void MuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, true); }
void UnmuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, false); }

// --- Default-device change notifications ------------------------------------------------------

class DefaultChangeCallbackHandle::Impl {
 public:
  explicit Impl(const std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)>& callback)
      : mInput(Forward(callback, AudioDeviceDirection::Input), kAudioObjectSystemObject,
               Address(kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal)),
        mOutput(Forward(callback, AudioDeviceDirection::Output), kAudioObjectSystemObject,
                Address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)) {}

 private:
  static std::function<void(UInt32)> Forward(
      const std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)>& callback,
      AudioDeviceDirection direction) {
    return [callback, direction](UInt32 device) {
      callback(direction, AudioDeviceRole::Default, MakeDeviceID(device, direction));
    };
  }

  // Registered in this order and removed in the reverse one.
  BaseCallbackHandleImpl<UInt32> mInput;
  BaseCallbackHandleImpl<UInt32> mOutput;
};

DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddDefaultAudioDeviceChangeCallback: empty callback");
  return DefaultChangeCallbackHandle(std::make_shared<DefaultChangeCallbackHandle::Impl>(callback));
}

// --- Mute notifications -----------------------------------------------------------------------

class MuteCallbackHandle::Impl : public BaseCallbackHandleImpl<bool> {
 public:
  Impl(const std::function<void(bool)>& callback, AudioObjectID device, AudioDeviceDirection direction)
      : BaseCallbackHandleImpl<bool>(callback, device, Address(kAudioDevicePropertyMute, ScopeFor(direction))) {}
};

MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id, std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceMuteUnmuteCallback: empty callback");
  const ParsedDeviceID parsed = ParseDeviceID(id);
  return MuteCallbackHandle(std::make_shared<MuteCallbackHandle::Impl>(callback, parsed.device, parsed.direction));
}

// --- Plug-event notifications -----------------------------------------------------------------

class AudioDevicePlugEventCallbackHandle::Impl {
 public:
  using Callback = std::function<void(AudioDevicePlugEvent, const std::string&)>;

  explicit Impl(const Callback& callback)
      : mCallback(std::make_shared<const Callback>(callback)), mEnded(std::make_shared<std::atomic<bool>>(false)) {
    mDevices = ReadDevices();
    // Only the notification thread runs OnDevicesChanged, so two device-list changes are handled
    // one after the other. While it runs, this Impl lives: ending the subscription waits for it,
    // except from inside the callback, and then OnDevicesChanged touches nothing of it afterwards.
    mListener.emplace(kAudioObjectSystemObject, gDeviceListProp, [this](const Notification&) { OnDevicesChanged(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    mListener.reset();
    mEnded->store(true);
  }

  // The devices present now, ascending by number, each with the IDs of its endpoints: input first.
  // A device is the same device from one read to the next while its number is.
  static std::vector<PluggedDevice<AudioObjectID>> ReadDevices() {
    std::vector<AudioObjectID> numbers = ReadDeviceList();
    std::sort(numbers.begin(), numbers.end());
    std::vector<PluggedDevice<AudioObjectID>> devices;
    devices.reserve(numbers.size());
    for (const AudioObjectID number : numbers) {
      PluggedDevice<AudioObjectID> device{number, {}};
      if (StreamsSize(number, kAudioObjectPropertyScopeInput) != 0) {
        device.ids.push_back(MakeDeviceID(number, AudioDeviceDirection::Input));
      }
      if (StreamsSize(number, kAudioObjectPropertyScopeOutput) != 0) {
        device.ids.push_back(MakeDeviceID(number, AudioDeviceDirection::Output));
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

  // Reports the devices added since the last read, then those removed, each ascending by number; a
  // removed device with the IDs it had while present. The calls are worked out first and made last,
  // touching nothing of this object, since a callback may end the subscription.
  void OnDevicesChanged() {
    std::vector<PluggedDevice<AudioObjectID>> current = ReadDevices();
    const PlugEventList events = DiffPluggedDevices(mDevices, current);
    mDevices = std::move(current);
    const std::shared_ptr<const Callback> callback = mCallback;
    const std::shared_ptr<const std::atomic<bool>> ended = mEnded;
    TellPlugEvents(events, *callback, *ended);
  }

 private:
  const std::shared_ptr<const Callback> mCallback;
  std::vector<PluggedDevice<AudioObjectID>> mDevices;
  // Set when the subscription ends; a callback that ends it stops the rest of the notification.
  const std::shared_ptr<std::atomic<bool>> mEnded;
  std::optional<PropertyListener> mListener;
};

AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDevicePlugEventCallback: empty callback");
  return AudioDevicePlugEventCallbackHandle(std::make_shared<AudioDevicePlugEventCallbackHandle::Impl>(callback));
}

// --- The audio service --------------------------------------------------------------------------

// The HAL is part of the system: there is no connection that could be lost.
class AudioServiceCallbackHandle::Impl {};

AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioServiceConnectionCallback: empty callback");
  return AudioServiceCallbackHandle(std::make_shared<AudioServiceCallbackHandle::Impl>());
}

}  // namespace Halvane::Audio
