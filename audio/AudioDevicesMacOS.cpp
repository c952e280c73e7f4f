// The audio device layer on CoreAudio.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AudioDevices.h"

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

std::string MakeDeviceID(AudioObjectID device, AudioDeviceDirection direction) {
  const std::string uid = GetStringProperty(device, kAudioDevicePropertyDeviceUID);
  char id[kStringBufferSize];
  std::snprintf(id, sizeof id, "%s/%s", direction == AudioDeviceDirection::Input ? "input" : "output", uid.c_str());
  return id;
}

struct ParsedDeviceID {
  AudioObjectID device;
  AudioDeviceDirection direction;
};

ParsedDeviceID ParseDeviceID(const std::string& id) {
  const std::size_t slash = id.find('/');
  const std::string prefix = id.substr(0, slash);
  const AudioDeviceDirection direction =
      prefix == "input" ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
  const std::string uid = slash == std::string::npos ? id : id.substr(slash + 1);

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

// --- Listener bookkeeping ---------------------------------------------------------------------
//
// The service may still deliver a notification after AudioObjectRemovePropertyListener has returned,
// so a watcher is never handed to it by address. Each watcher has a gate, kept in shared ownership,
// and the service gets a key that names the gate in a process-wide table. Teardown removes the
// listener, drops the key from the table and closes the gate, waiting for notifications already
// inside it; a notification that comes later finds no gate, or a closed one, and does nothing.
// Keys are never reused, so a late notification cannot reach a newer watcher.

class ListenerGate {
 public:
  explicit ListenerGate(void* owner) : mOwner(owner) {}

  // Lets a notification through while the gate is open; its owner stays alive until Leave.
  void* Enter() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) return nullptr;
    mInFlight.push_back(std::this_thread::get_id());
    return mOwner;
  }

  void Leave() {
    std::lock_guard<std::mutex> lock(mMutex);
    mInFlight.erase(std::find(mInFlight.begin(), mInFlight.end(), std::this_thread::get_id()));
    mDrained.notify_all();
  }

  // Shuts the gate and waits for the notifications inside it, except one running on this thread:
  // a callback that ends its own subscription must not wait for itself.
  void Close() {
    std::unique_lock<std::mutex> lock(mMutex);
    mClosed = true;
    const std::thread::id self = std::this_thread::get_id();
    mDrained.wait(lock, [&] {
      return std::all_of(mInFlight.begin(), mInFlight.end(), [&](std::thread::id id) { return id == self; });
    });
  }

  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
  }

  // Serializes the notifications of one watcher that asks for it. Taken before Enter, so a
  // notification waiting here is not yet inside the gate and Close does not wait for it.
  std::recursive_mutex& Serial() { return mSerial; }

 private:
  void* const mOwner;
  std::mutex mMutex;
  std::condition_variable mDrained;
  bool mClosed = false;
  std::vector<std::thread::id> mInFlight;
  std::recursive_mutex mSerial;
};

class GateTable {
 public:
  // Never destroyed: a notification may arrive while the process exits.
  static GateTable& Get() {
    static GateTable* table = new GateTable();
    return *table;
  }

  void* Add(std::shared_ptr<ListenerGate> gate) {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::uintptr_t key = mNextKey++;
    mGates.emplace(key, std::move(gate));
    return reinterpret_cast<void*>(key);
  }

  std::shared_ptr<ListenerGate> Find(void* key) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mGates.find(reinterpret_cast<std::uintptr_t>(key));
    return it == mGates.end() ? nullptr : it->second;
  }

  void Remove(void* key) {
    std::shared_ptr<ListenerGate> gate;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mGates.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == mGates.end()) return;
    gate = std::move(it->second);
    mGates.erase(it);
  }

 private:
  GateTable() = default;
  std::mutex mMutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ListenerGate>> mGates;
  std::uintptr_t mNextKey = 1;
};

// One notification's passage through a gate, from the listener's entry to its return.
class GatePass {
 public:
  GatePass(void* key, bool serialized) : mGate(GateTable::Get().Find(key)) {
    if (mGate == nullptr) return;
    if (serialized) mSerial = std::unique_lock<std::recursive_mutex>(mGate->Serial());
    mOwner = mGate->Enter();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() {
    if (mOwner != nullptr) mGate->Leave();
  }

  // The watcher, or null when its subscription has ended.
  void* Owner() const { return mOwner; }

 private:
  std::shared_ptr<ListenerGate> mGate;
  std::unique_lock<std::recursive_mutex> mSerial;
  void* mOwner = nullptr;
};

// One property listener registered with the service, from construction to destruction.
class PropertyListener {
 public:
  PropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                   AudioObjectPropertyListenerProc proc, std::shared_ptr<ListenerGate> gate)
      : mObject(object), mAddress(address), mProc(proc), mGate(std::move(gate)), mKey(GateTable::Get().Add(mGate)) {
    AudioObjectAddPropertyListener(mObject, &mAddress, mProc, mKey);
  }
  PropertyListener(const PropertyListener&) = delete;
  PropertyListener& operator=(const PropertyListener&) = delete;
  ~PropertyListener() {
    AudioObjectRemovePropertyListener(mObject, &mAddress, mProc, mKey);
    GateTable::Get().Remove(mKey);
    mGate->Close();
  }

 private:
  const AudioObjectID mObject;
  const AudioObjectPropertyAddress mAddress;
  const AudioObjectPropertyListenerProc mProc;
  const std::shared_ptr<ListenerGate> mGate;
  void* const mKey;
};

// One watched property and the function it forwards the new value to.
template <typename T>
class BaseCallbackHandleImpl {
 public:
  BaseCallbackHandleImpl(std::function<void(T)> callback, AudioObjectID object,
                         const AudioObjectPropertyAddress& address)
      : mProperty(address),
        mObject(object),
        mCallback(std::make_shared<const std::function<void(T)>>(std::move(callback))) {
    mListener.emplace(mObject, mProperty, &OSCallback, std::make_shared<ListenerGate>(this));
  }
  BaseCallbackHandleImpl(const BaseCallbackHandleImpl&) = delete;
  BaseCallbackHandleImpl& operator=(const BaseCallbackHandleImpl&) = delete;
  // The listener goes first, so no notification is inside when the callback is destroyed.
  virtual ~BaseCallbackHandleImpl() { mListener.reset(); }

  static OSStatus OSCallback(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client) {
    // Nothing may unwind into the service: a notification that fails is skipped.
    try {
      const GatePass pass(client, false);
      const auto* watcher = static_cast<const BaseCallbackHandleImpl*>(pass.Owner());
      if (watcher == nullptr) return noErr;
      // Copies, so nothing of the watcher is touched once the callback may have ended it.
      const AudioObjectPropertyAddress address = watcher->mProperty;
      const std::shared_ptr<const std::function<void(T)>> callback = watcher->mCallback;
      const UInt32 value = GetAudioObjectProperty<UInt32>(object, address);
      if constexpr (std::is_same_v<T, bool>) {
        (*callback)(value != 0);
      } else {
        (*callback)(value);
      }
    } catch (...) {
    }
    return noErr;
  }

 private:
  const AudioObjectPropertyAddress mProperty;
  const AudioObjectID mObject;
  // Shared with a notification in flight, which may outlive the watcher when the callback ends
  // its own subscription.
  const std::shared_ptr<const std::function<void(T)>> mCallback;
  std::optional<PropertyListener> mListener;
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
    info.state = GetAudioDeviceState(info.id);
    const std::string dataSourceName = GetDataSourceName(device, direction);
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
      : mCallback(std::make_shared<const Callback>(callback)), mGate(std::make_shared<ListenerGate>(this)) {
    UpdateDevices();
    mListener.emplace(kAudioObjectSystemObject, gDeviceListProp, &OSCallback, mGate);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { mListener.reset(); }

  // Records the devices present now and the IDs of their endpoints.
  void UpdateDevices() {
    mDevices = ReadDeviceList();
    std::sort(mDevices.begin(), mDevices.end());
    for (const AudioObjectID device : mDevices) {
      std::vector<std::string>& ids = mDeviceIDs[device];
      ids.clear();
      if (StreamsSize(device, kAudioObjectPropertyScopeInput) != 0) {
        ids.push_back(MakeDeviceID(device, AudioDeviceDirection::Input));
      }
      if (StreamsSize(device, kAudioObjectPropertyScopeOutput) != 0) {
        ids.push_back(MakeDeviceID(device, AudioDeviceDirection::Output));
      }
    }
  }

  // Reports the devices added since the last read, then those removed, each ascending by number.
  // The calls are worked out first and made last, touching nothing of this object, since a
  // callback may end the subscription.
  void OnDevicesChanged() {
    std::vector<AudioObjectID> previous = std::move(mDevices);
    mDevices.clear();
    try {
      UpdateDevices();
    } catch (...) {
      mDevices = std::move(previous);
      throw;
    }
    std::vector<AudioObjectID> added;
    std::vector<AudioObjectID> removed;
    std::set_difference(mDevices.begin(), mDevices.end(), previous.begin(), previous.end(), std::back_inserter(added));
    std::set_difference(previous.begin(), previous.end(), mDevices.begin(), mDevices.end(), std::back_inserter(removed));

    std::vector<std::pair<AudioDevicePlugEvent, std::string>> calls;
    for (const AudioObjectID device : added) {
      if (StreamsSize(device, kAudioObjectPropertyScopeInput) != 0) {
        calls.emplace_back(AudioDevicePlugEvent::Added, MakeDeviceID(device, AudioDeviceDirection::Input));
      }
      if (StreamsSize(device, kAudioObjectPropertyScopeOutput) != 0) {
        calls.emplace_back(AudioDevicePlugEvent::Added, MakeDeviceID(device, AudioDeviceDirection::Output));
      }
    }
    for (const AudioObjectID device : removed) {
      const auto entry = mDeviceIDs.find(device);
      if (entry == mDeviceIDs.end()) continue;
      for (std::string& id : entry->second) calls.emplace_back(AudioDevicePlugEvent::Removed, std::move(id));
      mDeviceIDs.erase(entry);
    }

    const std::shared_ptr<const Callback> callback = mCallback;
    const std::shared_ptr<ListenerGate> gate = mGate;
    for (const auto& [event, id] : calls) {
      if (gate->IsClosed()) return;
      (*callback)(event, id);
    }
  }

  static OSStatus OSCallback(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
    // Nothing may unwind into the service: a notification that fails is skipped.
    try {
      const GatePass pass(client, true);
      if (auto* impl = static_cast<Impl*>(pass.Owner())) impl->OnDevicesChanged();
    } catch (...) {
    }
    return noErr;
  }

 private:
  const std::shared_ptr<const Callback> mCallback;
  std::vector<AudioObjectID> mDevices;
  std::unordered_map<AudioObjectID, std::vector<std::string>> mDeviceIDs;
  const std::shared_ptr<ListenerGate> mGate;
  std::optional<PropertyListener> mListener;
};

AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDevicePlugEventCallback: empty callback");
  return AudioDevicePlugEventCallbackHandle(std::make_shared<AudioDevicePlugEventCallbackHandle::Impl>(callback));
}

}  // namespace Halvane::Audio
