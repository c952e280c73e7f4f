// The audio device layer on CoreAudio.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

// Cuts UTF-8 text to at most `limit` bytes, never inside a character.
void CutAtCharacter(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  text.resize(end);
}

// Text the buffer cannot hold is converted in a larger one and cut to what the buffer holds, at a
// character boundary, so the text does not depend on whether the string gives a direct pointer.
constexpr std::size_t kLargestConversion = 64 * 1024;

std::string Utf8StringFromCFString(CFStringRef text, std::size_t bufferSize) {
  if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return direct;
  if (bufferSize == 0) return {};
  for (std::size_t size = bufferSize; size <= std::max(bufferSize, kLargestConversion); size *= 2) {
    std::vector<char> buffer(size);
    // On failure the buffer's contents are undefined, possibly unterminated: none of it is used.
    if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(size), kCFStringEncodingUTF8)) continue;
    std::string converted(buffer.data(), strnlen(buffer.data(), size));
    CutAtCharacter(converted, bufferSize - 1);
    return converted;
  }
  return {};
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

// Cut to what a 1024-byte buffer holds, as IDs stored in settings always were, at a character
// boundary so that the ID stays valid UTF-8.
std::string MakeDeviceID(AudioObjectID device, AudioDeviceDirection direction) {
  std::string id = MakeDeviceID(direction, GetStringProperty(device, kAudioDevicePropertyDeviceUID));
  CutAtCharacter(id, kStringBufferSize - 1);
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


// The four-character code of a status where it has one, else its number.
std::string StatusText(OSStatus status) {
  const auto code = static_cast<std::uint32_t>(status);
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFFu);
    if (c < 0x20 || c > 0x7E) return std::to_string(status);
    text[static_cast<std::size_t>(i)] = c;
  }
  return "'" + text + "'";
}

// The four statuses with errors of their own.
void ThrowForMappedStatus(OSStatus status) {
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

// Every failing status is an error: the four above map to their own, the others ('stop', 'what',
// 'nope', '!hog', '!siz', ...) are a plain device_error.
void ThrowForStatus(OSStatus status) {
  if (status == kAudioHardwareNoError) return;
  ThrowForMappedStatus(status);
  throw device_error(("The audio service failed with status " + StatusText(status)).c_str());
}

// A state read (transport, jack, data source): the four mapped statuses are errors, any other
// leaves the value read so far.
template <typename T>
T GetAudioObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value = 0;
  UInt32 size = SizeOf<T>();
  ThrowForMappedStatus(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value));
  return value;
}

// A read whose value is acted on or passed on (mute, a default in a notification): every failing
// status is an error, never a value.
template <typename T>
T ReadAudioObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value = 0;
  UInt32 size = SizeOf<T>();
  ThrowForStatus(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value));
  return value;
}

// A set is tried only where the service says the property can be set; a property that cannot be
// is not supported.
template <typename T>
void SetAudioObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, T value) {
  Boolean settable = 0;
  ThrowForStatus(AudioObjectIsPropertySettable(object, &address, &settable));
  if (!settable) throw operation_not_supported_error();
  ThrowForStatus(AudioObjectSetPropertyData(object, &address, 0, nullptr, SizeOf<T>(), &value));
}

// The size of a device's stream list in a scope; 0 when it has none. The status is not examined.
UInt32 StreamsSize(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreams, scope);
  UInt32 size = 0;
  AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
  return size;
}

// All device numbers, in the service's order; nothing when the service fails the read.
std::optional<std::vector<AudioObjectID>> TryReadDeviceList() {
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &gDeviceListProp, 0, nullptr, &size) !=
      kAudioHardwareNoError) {
    return std::nullopt;
  }
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  if (devices.empty()) return devices;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &gDeviceListProp, 0, nullptr, &size, devices.data()) !=
      kAudioHardwareNoError) {
    return std::nullopt;
  }
  devices.resize(std::min<std::size_t>(devices.size(), size / sizeof(AudioObjectID)));
  return devices;
}

// All device numbers; a failed read gives an empty list.
std::vector<AudioObjectID> ReadDeviceList() {
  return TryReadDeviceList().value_or(std::vector<AudioObjectID>{});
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

// Whether the system lets the device be the default in the scope. A device that does not say is
// taken as one that can.
bool CanBeDefault(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceCanBeDefaultDevice, scope);
  UInt32 canBeDefault = 1;
  UInt32 size = SizeOf<UInt32>();
  const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &canBeDefault);
  return status != kAudioHardwareNoError || canBeDefault != 0;
}

// The channels of the device in the scope, from its stream configuration; 0 when it gives none.
UInt32 ChannelCount(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < offsetof(AudioBufferList, mBuffers)) {
    return 0;
  }
  // AudioBuffer-aligned room for the list.
  std::vector<AudioBuffer> storage(size / sizeof(AudioBuffer) + 1);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list) != kAudioHardwareNoError ||
      size < offsetof(AudioBufferList, mBuffers)) {
    return 0;
  }
  const std::size_t room = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  const std::size_t buffers = std::min<std::size_t>(list->mNumberBuffers, room);
  UInt32 channels = 0;
  for (std::size_t i = 0; i < buffers; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

// Mute and volume are defined per element. The endpoint's control is the main element's where it
// has one, else that of every channel with one that can be set; empty when there is neither.
std::vector<AudioObjectPropertyAddress> ControlAddresses(AudioObjectID device, AudioObjectPropertyScope scope,
                                                         AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress main = Address(selector, scope);
  if (AudioObjectHasProperty(device, &main)) return {main};
  std::vector<AudioObjectPropertyAddress> channels;
  const UInt32 count = ChannelCount(device, scope);
  for (UInt32 channel = 1; channel <= count; ++channel) {
    const AudioObjectPropertyAddress address = {selector, scope, channel};
    if (!AudioObjectHasProperty(device, &address)) continue;
    Boolean settable = 0;
    ThrowForStatus(AudioObjectIsPropertySettable(device, &address, &settable));
    if (settable) channels.push_back(address);
  }
  return channels;
}

// The device and the addresses of an endpoint's mute or volume; throws when there is no device or
// no such control.
std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>> ControlOf(const std::string& id,
                                                                            AudioObjectPropertySelector selector) {
  const ParsedDeviceID parsed = ParseDeviceID(id);
  if (parsed.device == kAudioObjectUnknown) throw device_not_available_error();
  std::vector<AudioObjectPropertyAddress> addresses =
      ControlAddresses(parsed.device, ScopeFor(parsed.direction), selector);
  if (addresses.empty()) throw operation_not_supported_error();
  return {parsed.device, std::move(addresses)};
}

// Sets every element of the endpoint's mute; a failed set is an error, never a claimed success.
void SetAudioDeviceIsMuted(const std::string& id, bool muted) {
  const auto [device, addresses] = ControlOf(id, kAudioDevicePropertyMute);
  for (const AudioObjectPropertyAddress& address : addresses) {
    SetAudioObjectProperty<UInt32>(device, address, muted ? 1 : 0);
  }
}

// The volume of each element of the endpoint's volume control, in element order.
std::vector<std::pair<AudioObjectPropertyAddress, Float32>> ReadVolumes(AudioObjectID device,
                                                                       const std::vector<AudioObjectPropertyAddress>& addresses) {
  std::vector<std::pair<AudioObjectPropertyAddress, Float32>> volumes;
  for (const AudioObjectPropertyAddress& address : addresses) {
    volumes.emplace_back(address, ReadAudioObjectProperty<Float32>(device, address));
  }
  return volumes;
}

Float32 Loudest(const std::vector<std::pair<AudioObjectPropertyAddress, Float32>>& volumes) {
  Float32 loudest = 0;
  for (const auto& volume : volumes) loudest = std::max(loudest, volume.second);
  return loudest;
}

// The default device's ID; throws when the service fails the read.
std::string ReadDefaultDeviceID(AudioDeviceDirection direction) {
  const AudioObjectPropertyAddress address = Address(DefaultDeviceSelector(direction), kAudioObjectPropertyScopeGlobal);
  return MakeDeviceID(ReadAudioObjectProperty<AudioObjectID>(kAudioObjectSystemObject, address), direction);
}

// Since 10.6 the HAL attaches its notifications to the main run loop unless told otherwise, and no
// run loop ever runs on our main thread (it runs the WebSocket loop): no listener would ever be
// called, and the process's view of the machine, which the HAL keeps current through those same
// notifications, could go stale. NULL makes the HAL use a thread of its own. Set once per process,
// before the layer's first HAL call of any kind; a refusal leaves nothing better to do, so the
// status is not examined.
void UseTheHALsOwnNotificationThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    const AudioObjectPropertyAddress address =
        Address(kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal);
    CFRunLoopRef runLoop = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, SizeOf<CFRunLoopRef>(), &runLoop);
  });
}

// --- Listeners -------------------------------------------------------------------------------
//
// The HAL calls a listener on its own thread, perhaps while another thread of ours is inside the HAL
// and holds a lock a subscriber would wait for: waiting there can deadlock inside the HAL. So a
// listener only records the call and posts it to the layer's notification thread, which reads the
// property and calls the subscriber. The client pointer the HAL gets is the subscription's key, not
// an address: a late call for a removed listener finds no subscription and does nothing.
//
// Device numbers do not last: a replugged device comes back under a new number with the same UID,
// and a restart of the audio service renumbers every device and drops every listener (Apple: "any
// state the client has, such as cached data or added listeners, must be re-established"). So a
// listener names its device by ID and the registry below moves it whenever the device list changes
// or the service restarts.

OSStatus PostListenerCall(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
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

void* ClientFor(const Notifier::Subscription& subscription) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(Notifier::Key(subscription)));
}

class PropertyListener;

// Every live listener of the process, and the two listeners on the system object that keep them
// on the right devices: the device list and the service's restart. Those two are added with the
// first user and removed with the last.
class ListenerRegistry {
 public:
  static ListenerRegistry& Instance() {
    static ListenerRegistry* registry = new ListenerRegistry();  // outlives every subscription
    return *registry;
  }

  // Binds the listener to its device and keeps it there. A registration the service refuses is
  // tried again at the next change of the device list or restart, as a device that comes later:
  // the contract makes a subscription all the same.
  void Add(PropertyListener& listener);
  void Remove(PropertyListener& listener) noexcept;
  // A user that needs the restart listener without listening itself (the connection callbacks).
  void Retain();
  void Release() noexcept;

 private:
  ListenerRegistry() = default;
  void RetainLocked();
  std::vector<std::shared_ptr<Notifier::Subscription>> ReleaseLocked() noexcept;
  void OnDevicesChanged();
  void OnServiceRestarted();

  std::mutex mMutex;  // held across HAL calls, never across a subscriber's callback
  std::vector<PropertyListener*> mListeners;
  std::size_t mUsers = 0;
  std::shared_ptr<Notifier::Subscription> mDevices;
  std::shared_ptr<Notifier::Subscription> mRestart;
};

// Where a listener listens: the system object, or the device of an endpoint ID, found by its UID.
struct ListenerTarget {
  std::string id;  // empty: the system object
};

// One subscription's property listeners with the service, from construction to destruction, on
// the object its target names now, and the subscription on the notification thread its calls go to.
class PropertyListener {
 public:
  // Called with false after each call of the service's, with true after the target was found
  // anew (a device that came or came back, a restart).
  using Deliver = std::function<void(bool refresh)>;
  // The addresses to listen to on the object the target names now.
  using Addresses = std::function<std::vector<AudioObjectPropertyAddress>(AudioObjectID)>;

  // deliver runs on the notification thread.
  PropertyListener(ListenerTarget target, Addresses addresses, const Deliver& deliver)
      : mTarget(std::move(target)),
        mAddresses(std::move(addresses)),
        mSubscription(Notifier::Instance().Subscribe(Notification::Kind::ListenerCalled, {},
                                                     [deliver](const Notification&) { deliver(false); })),
        mRefreshes(Notifier::Instance().Subscribe(Notification::Kind::ListenerCalled, {},
                                                  [deliver](const Notification&) { deliver(true); })) {
    try {
      ListenerRegistry::Instance().Add(*this);
    } catch (...) {
      Notifier::Instance().Unsubscribe(mSubscription);
      Notifier::Instance().Unsubscribe(mRefreshes);
      throw;
    }
  }
  PropertyListener(const PropertyListener&) = delete;
  PropertyListener& operator=(const PropertyListener&) = delete;
  // Removes the listeners, then waits until the notification thread is not calling this
  // subscriber (unless this is that thread).
  ~PropertyListener() {
    ListenerRegistry::Instance().Remove(*this);
    Notifier::Instance().Unsubscribe(mSubscription);
    Notifier::Instance().Unsubscribe(mRefreshes);
  }

  // Where the registry posts a fresh read.
  uint64_t RefreshKey() const { return Notifier::Key(*mRefreshes); }

  // The registry's lock is held for these.
  // Listens on the object the target names now; remembers whether the service refused any of it.
  void Bind() {
    mObject = Locate();
    mRefused = false;
    if (mObject == kAudioObjectUnknown) return;  // starts when the device comes
    const std::optional<std::vector<AudioObjectPropertyAddress>> addresses = ListenedAddresses();
    if (!addresses) {
      mRefused = true;
      return;
    }
    for (const AudioObjectPropertyAddress& address : *addresses) {
      if (AudioObjectAddPropertyListener(mObject, &address, &PostListenerCall, Client()) == kAudioHardwareNoError) {
        mRegistered.push_back(address);
      } else {
        mRefused = true;
      }
    }
  }
  // Looks the target up again; true when it moved, when the service refused part of it before, or
  // when the service restarted (which dropped every registration), so the subscriber should read
  // afresh.
  bool Rebind(bool restarted) {
    if (!restarted && !mRefused && Locate() == mObject) return false;
    Unbind();
    Bind();
    return true;
  }
  // The old object may be gone, or the restart may have taken the registration: not examined.
  void Unbind() noexcept {
    for (const AudioObjectPropertyAddress& address : mRegistered) {
      AudioObjectRemovePropertyListener(mObject, &address, &PostListenerCall, Client());
    }
    mRegistered.clear();
  }

 private:
  AudioObjectID Locate() const {
    return mTarget.id.empty() ? kAudioObjectSystemObject : ParseDeviceID(mTarget.id).device;
  }
  // Nothing when the service fails to tell them.
  std::optional<std::vector<AudioObjectPropertyAddress>> ListenedAddresses() const {
    try {
      return mAddresses(mObject);
    } catch (const device_error&) {
      return std::nullopt;
    }
  }
  void* Client() const { return ClientFor(*mSubscription); }

  const ListenerTarget mTarget;
  const Addresses mAddresses;
  const std::shared_ptr<Notifier::Subscription> mSubscription;  // the service's calls
  const std::shared_ptr<Notifier::Subscription> mRefreshes;
  AudioObjectID mObject = kAudioObjectUnknown;
  std::vector<AudioObjectPropertyAddress> mRegistered;
  bool mRefused = false;  // the service refused a registration or failed to tell the addresses
};

constexpr AudioObjectPropertyAddress kServiceRestartedProp = {
    kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

void ListenerRegistry::Add(PropertyListener& listener) {
  UseTheHALsOwnNotificationThread();
  std::lock_guard<std::mutex> lock(mMutex);
  mListeners.reserve(mListeners.size() + 1);  // nothing below throws
  RetainLocked();
  listener.Bind();
  mListeners.push_back(&listener);
}

void ListenerRegistry::Remove(PropertyListener& listener) noexcept {
  std::vector<std::shared_ptr<Notifier::Subscription>> ended;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mListeners.erase(std::remove(mListeners.begin(), mListeners.end(), &listener), mListeners.end());
    listener.Unbind();
    ended = ReleaseLocked();
  }
  for (const auto& subscription : ended) Notifier::Instance().Unsubscribe(subscription);
}

void ListenerRegistry::Retain() {
  UseTheHALsOwnNotificationThread();
  std::lock_guard<std::mutex> lock(mMutex);
  RetainLocked();
}

void ListenerRegistry::Release() noexcept {
  std::vector<std::shared_ptr<Notifier::Subscription>> ended;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ended = ReleaseLocked();
  }
  for (const auto& subscription : ended) Notifier::Instance().Unsubscribe(subscription);
}

void ListenerRegistry::RetainLocked() {
  if (mUsers++ > 0) return;
  Notifier& notifier = Notifier::Instance();
  mDevices = notifier.Subscribe(Notification::Kind::ListenerCalled, {}, [this](const Notification&) {
    OnDevicesChanged();
  });
  mRestart = notifier.Subscribe(Notification::Kind::ListenerCalled, {}, [this](const Notification&) {
    OnServiceRestarted();
  });
  // Refused, the layer keeps what it has: listeners on the numbers of now.
  AudioObjectAddPropertyListener(kAudioObjectSystemObject, &gDeviceListProp, &PostListenerCall, ClientFor(*mDevices));
  AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kServiceRestartedProp, &PostListenerCall,
                                 ClientFor(*mRestart));
}

// The subscriptions to end once the lock is open: ending one waits for a call in flight.
std::vector<std::shared_ptr<Notifier::Subscription>> ListenerRegistry::ReleaseLocked() noexcept {
  if (mUsers == 0 || --mUsers > 0) return {};
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &gDeviceListProp, &PostListenerCall,
                                    ClientFor(*mDevices));
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kServiceRestartedProp, &PostListenerCall,
                                    ClientFor(*mRestart));
  return {std::move(mDevices), std::move(mRestart)};
}

// Posts a fresh read to each listener named; the notification thread takes them after this.
void PostRefreshes(const std::vector<uint64_t>& keys) {
  std::vector<Notification> batch;
  for (const uint64_t key : keys) {
    Notification n;
    n.kind = Notification::Kind::ListenerCalled;
    n.target = key;
    batch.push_back(std::move(n));
  }
  if (!batch.empty()) Notifier::Instance().Post(std::move(batch));
}

void PostServiceChanged(bool connected) {
  Notification n;
  n.kind = Notification::Kind::ServiceChanged;
  n.connected = connected;
  Notifier::Instance().Post(std::move(n));
}

void ListenerRegistry::OnDevicesChanged() {
  std::vector<uint64_t> refresh;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (PropertyListener* listener : mListeners) {
      if (listener->Rebind(false)) refresh.push_back(listener->RefreshKey());
    }
  }
  PostRefreshes(refresh);
}

// Every listener is added again on the numbers of now, every subscriber reads afresh (and is told
// only what changed), and connection subscribers hear of the outage once.
void ListenerRegistry::OnServiceRestarted() {
  std::vector<uint64_t> refresh;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDevices == nullptr) return;  // the last user has just gone
    PostServiceChanged(false);
    void* const devices = ClientFor(*mDevices);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &gDeviceListProp, &PostListenerCall, devices);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &gDeviceListProp, &PostListenerCall, devices);
    // The restart listener too, for the next restart: whether the service kept it is not said, and
    // taking it away first leaves one either way.
    void* const restart = ClientFor(*mRestart);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kServiceRestartedProp, &PostListenerCall, restart);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kServiceRestartedProp, &PostListenerCall, restart);
    for (PropertyListener* listener : mListeners) {
      listener->Rebind(true);
      refresh.push_back(listener->RefreshKey());
    }
  }
  PostRefreshes(refresh);
  PostServiceChanged(true);
}

// A value a subscriber is told of when it changes: read afresh and passed on after each call of
// the service's; read afresh whenever the listener moved, and passed on then only when it differs
// from the last value read. A read that fails is skipped.
// With `changesOnly`, a call of the service's is passed on only when the value changed too.
template <typename T>
class BaseCallbackHandleImpl {
 public:
  BaseCallbackHandleImpl(ListenerTarget target, PropertyListener::Addresses addresses, std::function<T()> read,
                         std::function<void(T)> callback, bool changesOnly = false)
      : mListener(std::move(target), std::move(addresses),
                  Forwarder(std::move(read), std::move(callback), changesOnly)) {}
  BaseCallbackHandleImpl(const BaseCallbackHandleImpl&) = delete;
  BaseCallbackHandleImpl& operator=(const BaseCallbackHandleImpl&) = delete;
  virtual ~BaseCallbackHandleImpl() = default;

 private:
  // Owns what it uses, since a callback that ends its own subscription destroys the watcher while
  // the call is still running. The last value is only touched on the notification thread, after
  // this first read.
  static PropertyListener::Deliver Forwarder(std::function<T()> read, std::function<void(T)> callback,
                                             bool changesOnly) {
    auto last = std::make_shared<std::optional<T>>();
    try {
      *last = read();
    } catch (const device_error&) {
    }
    return [read = std::move(read), callback = std::move(callback), last, changesOnly](bool refresh) {
      std::optional<T> value;
      try {
        value = read();
      } catch (...) {
        last->reset();
        throw;
      }
      const bool same = *last == value;
      *last = value;
      if ((refresh || changesOnly) && same) return;
      callback(*value);
    };
  }

  PropertyListener mListener;
};

std::vector<AudioObjectPropertyAddress> OneAddress(const AudioObjectPropertyAddress& address) { return {address}; }

}  // namespace

// --- Enumeration and state --------------------------------------------------------------------

AudioDeviceState GetAudioDeviceState(const std::string& id) {
  UseTheHALsOwnNotificationThread();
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
  UseTheHALsOwnNotificationThread();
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
  UseTheHALsOwnNotificationThread();
  try {
    return ReadDefaultDeviceID(direction);
  } catch (const device_error&) {
    return MakeDeviceID(kAudioObjectUnknown, direction);
  }
}

// A device that is not there, has no streams in the direction or cannot be the default is refused
// here, silently, as a wrong direction or role is; a set the service then fails is an error.
void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role, const std::string& deviceID) {
  if (role != AudioDeviceRole::Default) return;
  UseTheHALsOwnNotificationThread();
  const ParsedDeviceID parsed = ParseDeviceID(deviceID);
  if (parsed.direction != direction || parsed.device == kAudioObjectUnknown) return;
  const AudioObjectPropertyScope scope = ScopeFor(direction);
  if (StreamsSize(parsed.device, scope) == 0 || !CanBeDefault(parsed.device, scope)) return;
  SetAudioObjectProperty<AudioObjectID>(
      kAudioObjectSystemObject, Address(DefaultDeviceSelector(direction), kAudioObjectPropertyScopeGlobal),
      parsed.device);
}

// Muted when every element of the endpoint's mute is.
bool IsAudioDeviceMuted(const std::string& id) {
  UseTheHALsOwnNotificationThread();
  const auto [device, addresses] = ControlOf(id, kAudioDevicePropertyMute);
  for (const AudioObjectPropertyAddress& address : addresses) {
    if (ReadAudioObjectProperty<UInt32>(device, address) == 0) return false;
  }
  return true;
}

void MuteAudioDevice(const std::string& id) {
  UseTheHALsOwnNotificationThread();
  SetAudioDeviceIsMuted(id, true);
}
void UnmuteAudioDevice(const std::string& id) {
  UseTheHALsOwnNotificationThread();
  SetAudioDeviceIsMuted(id, false);
}

// --- Volume -----------------------------------------------------------------------------------

// The HAL sets one element per call, so a read of several channels can fall between two sets of
// one change and report a volume that was never meant (the old left with the new right). This
// process's reads and sets of volume take turns: its own subscribers never see half of its sets.
std::mutex gVolumeTurns;

float GetAudioDeviceVolume(const std::string& id) {
  UseTheHALsOwnNotificationThread();
  const std::lock_guard<std::mutex> turn(gVolumeTurns);
  const auto [device, addresses] = ControlOf(id, kAudioDevicePropertyVolumeScalar);
  return Loudest(ReadVolumes(device, addresses));
}

void SetAudioDeviceVolume(const std::string& id, float volume) {
  if (std::isnan(volume)) throw std::invalid_argument("SetAudioDeviceVolume: not a number");
  UseTheHALsOwnNotificationThread();
  const Float32 target = std::clamp(volume, 0.0f, 1.0f);
  const std::lock_guard<std::mutex> turn(gVolumeTurns);
  const auto [device, addresses] = ControlOf(id, kAudioDevicePropertyVolumeScalar);
  auto volumes = ReadVolumes(device, addresses);
  const Float32 loudest = Loudest(volumes);
  if (loudest == target) return;
  // Raising, the loudest channel goes first; lowering, last: the endpoint's volume (the loudest
  // channel's) then steps once, from the old value to the new, for another process's listener too.
  const bool raising = target > loudest;
  std::stable_sort(volumes.begin(), volumes.end(), [raising](const auto& a, const auto& b) {
    return raising ? a.second > b.second : a.second < b.second;
  });
  for (const auto& [address, current] : volumes) {
    // Each channel keeps its share of the loudest; when every channel is silent, all take the target.
    const Float32 scaled = current == loudest || loudest == 0 ? target : current * (target / loudest);
    if (scaled != current) SetAudioObjectProperty<Float32>(device, address, scaled);
  }
}

// --- Default-device change notifications ------------------------------------------------------

class DefaultChangeCallbackHandle::Impl {
 public:
  explicit Impl(const std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)>& callback)
      : mInput(Watch(callback, AudioDeviceDirection::Input)), mOutput(Watch(callback, AudioDeviceDirection::Output)) {}

 private:
  using Watcher = BaseCallbackHandleImpl<std::string>;

  static std::unique_ptr<Watcher> Watch(
      const std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)>& callback,
      AudioDeviceDirection direction) {
    const AudioObjectPropertyAddress address =
        Address(DefaultDeviceSelector(direction), kAudioObjectPropertyScopeGlobal);
    return std::make_unique<Watcher>(
        ListenerTarget{}, [address](AudioObjectID) { return OneAddress(address); },
        [direction] { return ReadDefaultDeviceID(direction); },
        [callback, direction](const std::string& id) { callback(direction, AudioDeviceRole::Default, id); });
  }

  // Registered in this order and removed in the reverse one.
  std::unique_ptr<Watcher> mInput;
  std::unique_ptr<Watcher> mOutput;
};

DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddDefaultAudioDeviceChangeCallback: empty callback");
  UseTheHALsOwnNotificationThread();  // before the watchers' first read
  return DefaultChangeCallbackHandle(std::make_shared<DefaultChangeCallbackHandle::Impl>(callback));
}

// --- Mute notifications -----------------------------------------------------------------------

// Where a control of the endpoint is heard: the elements that have it, or the main element while
// the device has none (absent, or the control not there yet).
static PropertyListener::Addresses ControlListeners(AudioObjectPropertyScope scope,
                                                   AudioObjectPropertySelector selector) {
  return [scope, selector](AudioObjectID device) {
    std::vector<AudioObjectPropertyAddress> addresses = ControlAddresses(device, scope, selector);
    if (addresses.empty()) addresses.push_back(Address(selector, scope));
    return addresses;
  };
}

// Follows the endpoint by its ID: made while the device is absent, it starts when the device comes;
// when the device comes back under another number it moves there, and the subscriber is told the
// mute it finds if that is not the one it was last told.
class MuteCallbackHandle::Impl : public BaseCallbackHandleImpl<bool> {
 public:
  Impl(const std::function<void(bool)>& callback, const std::string& id)
      : BaseCallbackHandleImpl<bool>(
            ListenerTarget{id},
            ControlListeners(ScopeFor(DeviceIDDirection(id)), kAudioDevicePropertyMute),
            [id] { return IsAudioDeviceMuted(id); }, callback) {}
};

MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id, std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceMuteUnmuteCallback: empty callback");
  return MuteCallbackHandle(std::make_shared<MuteCallbackHandle::Impl>(callback, id));
}

// --- Volume notifications ---------------------------------------------------------------------

// Follows the endpoint by its ID as the mute subscription does. A set of several channels is one
// change of the endpoint's volume but several calls of the service's: only a call that finds the
// volume changed is passed on.
class VolumeCallbackHandle::Impl : public BaseCallbackHandleImpl<float> {
 public:
  Impl(const std::function<void(float)>& callback, const std::string& id)
      : BaseCallbackHandleImpl<float>(
            ListenerTarget{id},
            ControlListeners(ScopeFor(DeviceIDDirection(id)), kAudioDevicePropertyVolumeScalar),
            [id] { return GetAudioDeviceVolume(id); }, callback, true) {}
};

VolumeCallbackHandle AddAudioDeviceVolumeCallback(const std::string& id, std::function<void(float)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceVolumeCallback: empty callback");
  return VolumeCallbackHandle(std::make_shared<VolumeCallbackHandle::Impl>(callback, id));
}

// --- Plug-event notifications -----------------------------------------------------------------

class AudioDevicePlugEventCallbackHandle::Impl {
 public:
  using Callback = std::function<void(AudioDevicePlugEvent, const std::string&)>;

  explicit Impl(const Callback& callback)
      : mCallback(std::make_shared<const Callback>(callback)), mEnded(std::make_shared<std::atomic<bool>>(false)) {
    UseTheHALsOwnNotificationThread();
    mEndpoints = ReadEndpoints().value_or(std::vector<PluggedDevice<std::string>>{});
    // Only the notification thread runs OnDevicesChanged, so two device-list changes are handled
    // one after the other. While it runs, this Impl lives: ending the subscription waits for it,
    // except from inside the callback, and then OnDevicesChanged touches nothing of it afterwards.
    mListener.emplace(
        ListenerTarget{}, [](AudioObjectID) { return OneAddress(gDeviceListProp); }, [this](bool) { OnDevicesChanged(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    mListener.reset();
    mEnded->store(true);
  }

  // The endpoints present now, ascending by device number, input first, each an entry of its own:
  // the diff compares device IDs, whatever numbers the devices have from one read to the next.
  // Nothing when the service fails the read of the list.
  static std::optional<std::vector<PluggedDevice<std::string>>> ReadEndpoints() {
    std::optional<std::vector<AudioObjectID>> list = TryReadDeviceList();
    if (!list) return std::nullopt;
    std::vector<AudioObjectID>& numbers = *list;
    std::sort(numbers.begin(), numbers.end());
    std::vector<PluggedDevice<std::string>> endpoints;
    std::set<std::string> seen;
    const auto add = [&](std::string id) {
      if (seen.insert(id).second) endpoints.push_back({id, {id}});
    };
    for (const AudioObjectID number : numbers) {
      if (StreamsSize(number, kAudioObjectPropertyScopeInput) != 0) {
        add(MakeDeviceID(number, AudioDeviceDirection::Input));
      }
      if (StreamsSize(number, kAudioObjectPropertyScopeOutput) != 0) {
        add(MakeDeviceID(number, AudioDeviceDirection::Output));
      }
    }
    return endpoints;
  }

  // Reports the endpoints added since the last read, then those removed. A failed read of the list
  // says nothing of the devices: it reports nothing, and the next read is compared with the last
  // good one. The calls are worked out first and made last, touching nothing of this object, since
  // a callback may end the subscription.
  void OnDevicesChanged() {
    std::optional<std::vector<PluggedDevice<std::string>>> current = ReadEndpoints();
    if (!current) return;
    const PlugEventList events = DiffPluggedDevices(mEndpoints, *current);
    mEndpoints = std::move(*current);
    const std::shared_ptr<const Callback> callback = mCallback;
    const std::shared_ptr<const std::atomic<bool>> ended = mEnded;
    TellPlugEvents(events, *callback, *ended);
  }

 private:
  const std::shared_ptr<const Callback> mCallback;
  std::vector<PluggedDevice<std::string>> mEndpoints;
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

// coreaudiod restarts (a crash, a driver install, `killall coreaudiod`): subscribers are told false,
// then true once every listener is back.
class AudioServiceCallbackHandle::Impl {
 public:
  explicit Impl(std::function<void(bool)> callback) {
    ListenerRegistry::Instance().Retain();
    mSubscription = Notifier::Instance().Subscribe(
        Notification::Kind::ServiceChanged, {},
        [callback = std::move(callback)](const Notification& n) { callback(n.connected); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    Notifier::Instance().Unsubscribe(mSubscription);
    ListenerRegistry::Instance().Release();
  }

 private:
  std::shared_ptr<Notifier::Subscription> mSubscription;
};

AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioServiceConnectionCallback: empty callback");
  return AudioServiceCallbackHandle(std::make_shared<AudioServiceCallbackHandle::Impl>(std::move(callback)));
}

}  // namespace Halvane::Audio
