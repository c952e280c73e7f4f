// The audio layer on the Windows endpoint API (MMDevice): output endpoints are the render
// endpoints, input endpoints the capture endpoints. A device ID's UID is the endpoint's own ID,
// which stays the same across restarts.
#include <windows.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "AudioDevices.h"
#include "ComSupport.h"
#include "DeviceID.h"
#include "EndpointEvents.h"
#include "Notifier.h"
#include "PlugEvents.h"
#include "PolicyConfig.h"

namespace Halvane::Audio {

using Windows::CoTaskString;
using Windows::ComPtr;
using Windows::EnsureCom;
using Windows::Narrow;
using Windows::QueryOwnInterface;
using Windows::Widen;

namespace {

constexpr AudioDeviceDirection kDirections[] = {AudioDeviceDirection::Output, AudioDeviceDirection::Input};

EDataFlow FlowFor(AudioDeviceDirection direction) {
  return direction == AudioDeviceDirection::Input ? eCapture : eRender;
}

std::string MakeDeviceID(AudioDeviceDirection direction, const std::wstring& endpoint) {
  return MakeDeviceID(direction, Narrow(endpoint));
}

struct ParsedDeviceID {
  AudioDeviceDirection direction;
  std::wstring endpoint;
};

// Only a non-empty endpoint ID in valid UTF-8 names an endpoint.
std::optional<ParsedDeviceID> ParseDeviceID(const std::string& id) {
  const auto [direction, uid] = SplitDeviceID(id);
  std::wstring endpoint = Widen(uid);
  if (endpoint.empty()) return std::nullopt;
  return ParsedDeviceID{direction, std::move(endpoint)};
}

// One enumerator for each thread that calls in, made on its first call and kept while the thread
// lives: a COM object belongs to the apartment that made it, and the settings page's comparison
// once a second would otherwise make a new one for every read.
ComPtr<IMMDeviceEnumerator> Enumerator() {
  EnsureCom();
  static thread_local ComPtr<IMMDeviceEnumerator> tEnumerator;
  if (!tEnumerator &&
      FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              tEnumerator.ReceiveVoid()))) {
    tEnumerator.Reset();
  }
  return tEnumerator;
}

std::optional<AudioDeviceDirection> DirectionOf(IMMDevice* device) {
  ComPtr<IMMEndpoint> endpoint;
  if (FAILED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.ReceiveVoid()))) return std::nullopt;
  EDataFlow flow = eAll;
  if (FAILED(endpoint->GetDataFlow(&flow))) return std::nullopt;
  if (flow == eRender) return AudioDeviceDirection::Output;
  if (flow == eCapture) return AudioDeviceDirection::Input;
  return std::nullopt;
}

// The endpoint an ID names, when it exists in the direction the ID says; null otherwise.
ComPtr<IMMDevice> FindEndpoint(const std::string& id) {
  const auto parsed = ParseDeviceID(id);
  if (!parsed) return {};
  const auto enumerator = Enumerator();
  if (!enumerator) return {};
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDevice(parsed->endpoint.c_str(), device.Receive())) || !device) return {};
  if (DirectionOf(device.Get()) != parsed->direction) return {};
  return device;
}

std::wstring EndpointID(IMMDevice* device) {
  CoTaskString id;
  if (FAILED(device->GetId(id.Receive()))) return {};
  return id.Get();
}

DWORD EndpointState(IMMDevice* device) {
  DWORD state = DEVICE_STATE_NOTPRESENT;
  if (FAILED(device->GetState(&state))) return DEVICE_STATE_NOTPRESENT;
  return state;
}

AudioDeviceState StateFor(DWORD state) {
  switch (state) {
    case DEVICE_STATE_ACTIVE:
      return AudioDeviceState::Connected;
    case DEVICE_STATE_DISABLED:
      return AudioDeviceState::DeviceDisabled;
    case DEVICE_STATE_UNPLUGGED:
      return AudioDeviceState::DevicePresentNoConnection;
    default:
      return AudioDeviceState::DeviceNotPresent;
  }
}

// A text property of the endpoint; empty when it has none.
std::string StringProperty(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string text;
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
    text = Narrow(value.pwszVal);
  }
  PropVariantClear(&value);
  return text;
}

std::optional<AudioDeviceInfo> DescribeEndpoint(IMMDevice* device, AudioDeviceDirection direction) {
  const std::wstring endpoint = EndpointID(device);
  if (endpoint.empty()) return std::nullopt;
  AudioDeviceInfo info;
  info.id = MakeDeviceID(direction, endpoint);
  info.direction = direction;
  info.state = StateFor(EndpointState(device));
  ComPtr<IPropertyStore> store;
  if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.Receive())) && store) {
    info.displayName = StringProperty(store.Get(), PKEY_Device_FriendlyName);
    info.interfaceName = StringProperty(store.Get(), PKEY_DeviceInterface_FriendlyName);
    info.endpointName = StringProperty(store.Get(), PKEY_Device_DeviceDesc);
  }
  // A person sees something even for an endpoint without names.
  if (info.displayName.empty()) info.displayName = !info.endpointName.empty() ? info.endpointName : info.id;
  return info;
}

std::map<std::string, AudioDeviceInfo> ListEndpoints(AudioDeviceDirection direction, DWORD states) {
  std::map<std::string, AudioDeviceInfo> devices;
  const auto enumerator = Enumerator();
  if (!enumerator) return devices;
  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator->EnumAudioEndpoints(FlowFor(direction), states, collection.Receive())) || !collection) {
    return devices;
  }
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) return devices;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.Receive())) || !device) continue;
    if (auto info = DescribeEndpoint(device.Get(), direction)) devices.emplace(info->id, std::move(*info));
  }
  return devices;
}

ERole RoleFor(AudioDeviceRole role) { return role == AudioDeviceRole::Communication ? eCommunications : eConsole; }

// The direction word and "/" alone when the direction has no default.
std::string ReadDefault(IMMDeviceEnumerator* enumerator, AudioDeviceDirection direction, AudioDeviceRole role) {
  ComPtr<IMMDevice> device;
  if (enumerator == nullptr ||
      FAILED(enumerator->GetDefaultAudioEndpoint(FlowFor(direction), RoleFor(role), device.Receive())) || !device) {
    return MakeDeviceID(direction, std::string());
  }
  return MakeDeviceID(direction, EndpointID(device.Get()));
}

ComPtr<IAudioEndpointVolume> EndpointVolume(const std::string& id) {
  const auto device = FindEndpoint(id);
  if (!device) throw device_not_available_error();
  ComPtr<IAudioEndpointVolume> volume;
  if (FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.ReceiveVoid())) ||
      !volume) {
    throw device_not_available_error();
  }
  return volume;
}

void SetAudioDeviceIsMuted(const std::string& id, bool muted) {
  const auto volume = EndpointVolume(id);
  if (FAILED(volume->SetMute(muted ? TRUE : FALSE, nullptr))) throw device_not_available_error();
}

// The event context of the layer's own volume sets: other programs tell their own changes by the
// context they passed, and a null one would read as the change of any program that passes null.
constexpr GUID kOwnEventContext = {0x6b1d5e2a, 0x93c4, 0x4f7e, {0x8a, 0x51, 0x2f, 0x0c, 0x7d, 0x94, 0xe3, 0x16}};

// --- Endpoint events ----------------------------------------------------------------------------
//
// The system calls an IMMNotificationClient on a thread of its own and must not be kept waiting
// there, nor be called back into from it. So the one client of the process only records what
// changed and posts it to the layer's notification thread, which calls the subscribers.

class EndpointEvents final : public IMMNotificationClient {
 public:
  // Registered on first use; lives, and stays registered, until the process ends.
  static EndpointEvents& Instance() {
    static EndpointEvents* const instance = new EndpointEvents();
    return *instance;
  }

  EndpointEvents(const EndpointEvents&) = delete;
  EndpointEvents& operator=(const EndpointEvents&) = delete;

  // IUnknown: the object is never freed, so the count is not kept.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return QueryOwnInterface<IMMNotificationClient>(this, __uuidof(IMMNotificationClient), iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR endpoint) override {
    // Nothing may unwind into the system: a change that cannot be recorded is dropped.
    try {
      // The system changes the multimedia default together with the console one; it is reported
      // once, as the Default role's.
      if (role == eMultimedia || (flow != eRender && flow != eCapture)) return S_OK;
      Notification n;
      n.kind = Notification::Kind::DefaultChanged;
      n.direction = flow == eCapture ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
      n.role = role == eCommunications ? AudioDeviceRole::Communication : AudioDeviceRole::Default;
      n.id = MakeDeviceID(n.direction, endpoint != nullptr ? std::wstring(endpoint) : std::wstring());
      {
        // The system may call again with a default that did not change: each change is told once.
        std::lock_guard<std::mutex> lock(mMutex);
        std::optional<std::string>& last = mLastDefault[Slot(n.direction, n.role)];
        if (last == n.id) return S_OK;
        last = n.id;
      }
      Notifier::Instance().Post(std::move(n));
    } catch (...) {
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR endpoint) override { return EndpointsChanged(endpoint); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR endpoint) override { return EndpointsChanged(endpoint); }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR endpoint, DWORD) override {
    return EndpointsChanged(endpoint);
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  EndpointEvents() {
    const auto enumerator = Enumerator();
    if (!enumerator) return;
    // Without the registration no change is told; reads still work.
    enumerator->RegisterEndpointNotificationCallback(this);
    // What the defaults are now, so that the first change is told and a repeat is not. A change
    // the system reported meanwhile wins.
    for (const AudioDeviceDirection direction : kDirections) {
      for (const AudioDeviceRole role : {AudioDeviceRole::Default, AudioDeviceRole::Communication}) {
        const std::string current = ReadDefault(enumerator.Get(), direction, role);
        std::lock_guard<std::mutex> lock(mMutex);
        std::optional<std::string>& last = mLastDefault[Slot(direction, role)];
        if (!last) last = current;
      }
    }
    mEnumerator = enumerator;
  }

  static std::size_t Slot(AudioDeviceDirection direction, AudioDeviceRole role) {
    return (direction == AudioDeviceDirection::Input ? 2u : 0u) + (role == AudioDeviceRole::Communication ? 1u : 0u);
  }

  // An endpoint came, went or changed its state: each plug subscription compares the endpoints
  // with the ones it knew, and each mute subscription of that endpoint registers again, on the
  // notification thread. The id is the endpoint's own.
  static HRESULT EndpointsChanged(LPCWSTR endpoint) {
    try {
      Notification n;
      n.kind = Notification::Kind::Plugged;
      if (endpoint != nullptr) n.id = Narrow(endpoint);
      Notifier::Instance().Post(std::move(n));
    } catch (...) {
    }
    return S_OK;
  }

  std::mutex mMutex;
  std::array<std::optional<std::string>, 4> mLastDefault;
  // Kept with the registration: the system calls the client while its enumerator lives.
  ComPtr<IMMDeviceEnumerator> mEnumerator;
};

using Subscription = NotifierSubscription;

}  // namespace

IMMNotificationClient& Windows::EndpointNotificationClient() { return EndpointEvents::Instance(); }

namespace {

// The endpoints in use (active) now, in both directions, ascending by ID; each is its own device,
// known by its ID.
std::vector<PluggedDevice<std::string>> ActiveEndpoints() {
  std::vector<PluggedDevice<std::string>> endpoints;
  for (const AudioDeviceDirection direction : kDirections) {
    for (auto& [id, info] : ListEndpoints(direction, DEVICE_STATE_ACTIVE)) endpoints.push_back({id, {id}});
  }
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return endpoints;
}

// Tells the endpoint volume's changes (of mute or of volume: the system tells both alike) to the
// notification thread, addressed to one subscription, as the kind that subscription takes.
// Reference-counted: the system may hold it a moment after it is unregistered.
class VolumeListener final : public IAudioEndpointVolumeCallback {
 public:
  VolumeListener(uint64_t key, Notification::Kind kind) : mKey(key), mKind(kind) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return QueryOwnInterface<IAudioEndpointVolumeCallback>(this, __uuidof(IAudioEndpointVolumeCallback), iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++mReferences; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --mReferences;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
    if (data == nullptr) return S_OK;
    try {
      Notification n;
      n.kind = mKind;
      n.target = mKey;
      n.muted = data->bMuted != FALSE;
      n.volume = data->fMasterVolume;
      Notifier::Instance().Post(std::move(n));
    } catch (...) {
    }
    return S_OK;
  }

 private:
  ~VolumeListener() = default;
  const uint64_t mKey;
  const Notification::Kind mKind;
  std::atomic<ULONG> mReferences{1};
};

// What an endpoint volume tells: the mute, or the volume.
struct VolumeReading {
  bool muted = false;
  float volume = 0;
};

// One mute or volume subscription's registration with its endpoint's volume. After a device is
// removed, the volume held belongs to a removed interface and falls silent, so each change of the
// endpoint's state registers again with the volume the endpoint has now. The notification thread
// and the subscriber's thread both come here: one lock.
class VolumeRegistration {
 public:
  VolumeRegistration(std::string id, Notification::Kind kind) : mID(std::move(id)), mKind(kind) {}
  VolumeRegistration(const VolumeRegistration&) = delete;
  VolumeRegistration& operator=(const VolumeRegistration&) = delete;
  ~VolumeRegistration() { End(); }

  // Ends the registration held and registers the listener with the endpoint's volume, when the
  // endpoint is in use; then the mute and volume, read after registering so that no change in
  // between is lost. Nothing when the endpoint is not in use or the registration has ended.
  std::optional<VolumeReading> Renew(uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) return std::nullopt;
    UnregisterLocked();
    const auto device = FindEndpoint(mID);
    if (!device || EndpointState(device.Get()) != DEVICE_STATE_ACTIVE) return std::nullopt;
    ComPtr<IAudioEndpointVolume> volume;
    if (FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.ReceiveVoid())) ||
        !volume) {
      return std::nullopt;
    }
    auto* listener = new VolumeListener(key, mKind);
    if (FAILED(volume->RegisterControlChangeNotify(listener))) {
      listener->Release();
      return std::nullopt;
    }
    mVolume = std::move(volume);
    mListener = listener;
    BOOL muted = FALSE;
    VolumeReading reading;
    if (FAILED(mVolume->GetMute(&muted)) || FAILED(mVolume->GetMasterVolumeLevelScalar(&reading.volume))) {
      return std::nullopt;
    }
    reading.muted = muted != FALSE;
    return reading;
  }

  // Whether what the volume told changed what this subscription follows: a mute subscription is
  // told volume changes too, and a volume one mute changes.
  bool IsChange(const VolumeReading& reading) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool same = mKind == Notification::Kind::MuteChanged ? mLast && mLast->muted == reading.muted
                                                               : mLast && mLast->volume == reading.volume;
    mLast = reading;
    return !same;
  }
  void Know(const VolumeReading& reading) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLast = reading;
  }

  // Whether the endpoint a notification names is this one's (the system's IDs are compared
  // without regard to case).
  bool IsFor(const std::string& endpoint) const {
    const std::wstring mine = Widen(SplitDeviceID(mID).uid);
    const std::wstring other = Widen(endpoint);
    return !mine.empty() && CompareStringOrdinal(mine.c_str(), -1, other.c_str(), -1, TRUE) == CSTR_EQUAL;
  }

  // Unregisters, so nothing new is posted, and registers no more.
  void End() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnded = true;
    UnregisterLocked();
  }

 private:
  void UnregisterLocked() {
    if (mVolume) {
      EnsureCom();
      mVolume->UnregisterControlChangeNotify(mListener);
      mVolume.Reset();
    }
    if (mListener != nullptr) std::exchange(mListener, nullptr)->Release();
  }

  const std::string mID;
  const Notification::Kind mKind;
  std::mutex mMutex;
  ComPtr<IAudioEndpointVolume> mVolume;
  VolumeListener* mListener = nullptr;
  std::optional<VolumeReading> mLast;
  bool mEnded = false;
};

// Two subscriptions of the notification thread: the volume's calls, addressed to the first, and
// the endpoints' state changes.
class VolumeSubscription : public Subscription {
 public:
  VolumeSubscription(std::shared_ptr<Notifier::Subscription> calls, std::shared_ptr<Notifier::Subscription> states,
                     std::shared_ptr<VolumeRegistration> registration)
      : Subscription(std::move(calls)), mStates(std::move(states)), mRegistration(std::move(registration)) {}
  VolumeSubscription(const VolumeSubscription&) = delete;
  VolumeSubscription& operator=(const VolumeSubscription&) = delete;
  // Unregisters first, so nothing new is posted; the subscriptions then wait for a call in flight.
  ~VolumeSubscription() override { mRegistration->End(); }

 private:
  Subscription mStates;
  const std::shared_ptr<VolumeRegistration> mRegistration;
};

// A subscription to what the endpoint's volume tells, made into the subscriber's value by `pick`.
// `tellRenewed`: after the endpoint comes back or changes state, the value is told even when it did
// not change.
template <typename Value>
std::shared_ptr<VolumeSubscription> SubscribeToEndpointVolume(const std::string& id, Notification::Kind kind,
                                                              std::function<void(Value)> callback,
                                                              Value (*pick)(const VolumeReading&), bool tellRenewed) {
  EndpointEvents::Instance();
  auto registration = std::make_shared<VolumeRegistration>(id, kind);
  auto shared = std::make_shared<std::function<void(Value)>>(std::move(callback));
  auto calls = Notifier::Instance().Subscribe(kind, id, [shared, registration, pick](const Notification& n) {
    const VolumeReading reading{n.muted, n.volume};
    if (registration->IsChange(reading)) (*shared)(pick(reading));
  });
  const uint64_t key = Notifier::Key(*calls);
  // The endpoint came back, went or changed otherwise: a new registration, and the value as it is
  // now. An endpoint that is not in use at subscription starts being listened to when it is.
  auto states = Notifier::Instance().Subscribe(
      Notification::Kind::Plugged, {}, [shared, registration, key, pick, tellRenewed](const Notification& n) {
        if (!registration->IsFor(n.id)) return;
        const auto reading = registration->Renew(key);
        if (!reading) return;
        if (tellRenewed) {
          registration->Know(*reading);
        } else if (!registration->IsChange(*reading)) {
          return;
        }
        (*shared)(pick(*reading));
      });
  if (const auto reading = registration->Renew(key)) registration->Know(*reading);
  return std::make_shared<VolumeSubscription>(std::move(calls), std::move(states), std::move(registration));
}

}  // namespace

class DefaultChangeCallbackHandle::Impl : public Subscription {
  using Subscription::Subscription;
};

class AudioDevicePlugEventCallbackHandle::Impl : public Subscription {
 public:
  Impl(std::shared_ptr<Notifier::Subscription> subscription, std::shared_ptr<std::atomic<bool>> ended)
      : Subscription(std::move(subscription)), mEnded(std::move(ended)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() override { mEnded->store(true); }

 private:
  // Set when the subscription ends; a callback that ends it stops the rest of the notification.
  const std::shared_ptr<std::atomic<bool>> mEnded;
};

class MuteCallbackHandle::Impl {
 public:
  explicit Impl(std::shared_ptr<VolumeSubscription> subscription) : mSubscription(std::move(subscription)) {}

 private:
  const std::shared_ptr<VolumeSubscription> mSubscription;
};

class VolumeCallbackHandle::Impl {
 public:
  explicit Impl(std::shared_ptr<VolumeSubscription> subscription) : mSubscription(std::move(subscription)) {}

 private:
  const std::shared_ptr<VolumeSubscription> mSubscription;
};

// The endpoint service is part of the system: there is no connection that could be lost.
class AudioServiceCallbackHandle::Impl {};

// --- Enumeration and state --------------------------------------------------------------------

// The endpoints the Sound panel shows: in use, disabled and unplugged. Endpoints removed in Device
// Manager stay known to the system for ever (not present) and are left out.
std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction) {
  return ListEndpoints(direction, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED);
}

AudioDeviceState GetAudioDeviceState(const std::string& id) {
  const auto device = FindEndpoint(id);
  if (!device) return AudioDeviceState::DeviceNotPresent;
  return StateFor(EndpointState(device.Get()));
}

// --- Default device and mute ------------------------------------------------------------------

std::string GetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role) {
  const auto enumerator = Enumerator();
  return ReadDefault(enumerator.Get(), direction, role);
}

void SetDefaultAudioDeviceID(AudioDeviceDirection direction, AudioDeviceRole role, const std::string& deviceID) {
  const auto parsed = ParseDeviceID(deviceID);
  if (!parsed || parsed->direction != direction) return;
  // Only an endpoint in use can be a default.
  const auto device = FindEndpoint(deviceID);
  if (!device || EndpointState(device.Get()) != DEVICE_STATE_ACTIVE) return;
  const auto policy = Windows::CreatePolicyConfig();
  // Without the system's interface a change cannot be made; the default stays as it was.
  if (!policy) throw operation_not_supported_error();
  // The Default role is what the system's sound settings set: console and multimedia together.
  const auto set = [&](ERole systemRole) {
    const HRESULT result = policy->SetDefaultEndpoint(parsed->endpoint.c_str(), systemRole);
    if (FAILED(result)) throw device_error(Windows::Failure("SetDefaultEndpoint", result).c_str());
  };
  if (role == AudioDeviceRole::Communication) {
    set(eCommunications);
  } else {
    set(eConsole);
    set(eMultimedia);
  }
}

bool IsAudioDeviceMuted(const std::string& id) {
  const auto volume = EndpointVolume(id);
  BOOL muted = FALSE;
  if (FAILED(volume->GetMute(&muted))) throw device_not_available_error();
  return muted != FALSE;
}

void MuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, true); }
void UnmuteAudioDevice(const std::string& id) { SetAudioDeviceIsMuted(id, false); }

// The master volume: the system keeps the channels' balance under it. Every endpoint has one (in
// software where the hardware has none).
float GetAudioDeviceVolume(const std::string& id) {
  const auto volume = EndpointVolume(id);
  float level = 0;
  if (FAILED(volume->GetMasterVolumeLevelScalar(&level))) throw device_not_available_error();
  return level;
}

void SetAudioDeviceVolume(const std::string& id, float level) {
  if (std::isnan(level)) throw std::invalid_argument("SetAudioDeviceVolume: not a number");
  const float target = std::clamp(level, 0.0f, 1.0f);
  const auto volume = EndpointVolume(id);
  float current = 0;
  if (FAILED(volume->GetMasterVolumeLevelScalar(&current))) throw device_not_available_error();
  if (current == target) return;
  const HRESULT result = volume->SetMasterVolumeLevelScalar(target, &kOwnEventContext);
  // Wine answers E_NOTIMPL: the endpoint is there, its volume cannot be set.
  if (result == E_NOTIMPL) throw operation_not_supported_error();
  if (FAILED(result)) throw device_not_available_error();
}

// --- Notifications ----------------------------------------------------------------------------

DefaultChangeCallbackHandle AddDefaultAudioDeviceChangeCallback(
    std::function<void(AudioDeviceDirection, AudioDeviceRole, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddDefaultAudioDeviceChangeCallback: empty callback");
  EndpointEvents::Instance();
  auto subscription = Notifier::Instance().Subscribe(
      Notification::Kind::DefaultChanged, {},
      [callback = std::move(callback)](const Notification& n) { callback(n.direction, n.role, n.id); });
  return DefaultChangeCallbackHandle(std::make_shared<DefaultChangeCallbackHandle::Impl>(std::move(subscription)));
}

MuteCallbackHandle AddAudioDeviceMuteUnmuteCallback(const std::string& id, std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceMuteUnmuteCallback: empty callback");
  auto subscription = SubscribeToEndpointVolume<bool>(
      id, Notification::Kind::MuteChanged, std::move(callback), [](const VolumeReading& r) { return r.muted; }, true);
  return MuteCallbackHandle(std::make_shared<MuteCallbackHandle::Impl>(std::move(subscription)));
}

// Each change once: the system also tells a set that changes nothing, and mute changes.
VolumeCallbackHandle AddAudioDeviceVolumeCallback(const std::string& id, std::function<void(float)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceVolumeCallback: empty callback");
  auto subscription = SubscribeToEndpointVolume<float>(
      id, Notification::Kind::VolumeChanged, std::move(callback), [](const VolumeReading& r) { return r.volume; },
      false);
  return VolumeCallbackHandle(std::make_shared<VolumeCallbackHandle::Impl>(std::move(subscription)));
}

AudioDevicePlugEventCallbackHandle AddAudioDevicePlugEventCallback(
    std::function<void(AudioDevicePlugEvent, const std::string&)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDevicePlugEventCallback: empty callback");
  EndpointEvents::Instance();
  // An endpoint is added when it comes into use and removed when it leaves it (unplugged, disabled
  // or gone). Only the notification thread touches `known` after this.
  auto known = std::make_shared<std::vector<PluggedDevice<std::string>>>(ActiveEndpoints());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto subscription = Notifier::Instance().Subscribe(
      Notification::Kind::Plugged, {}, [callback = std::move(callback), known, ended](const Notification&) {
        std::vector<PluggedDevice<std::string>> now = ActiveEndpoints();
        const PlugEventList events = DiffPluggedDevices(*known, now);
        *known = std::move(now);
        TellPlugEvents(events, callback, *ended);
      });
  return AudioDevicePlugEventCallbackHandle(
      std::make_shared<AudioDevicePlugEventCallbackHandle::Impl>(std::move(subscription), std::move(ended)));
}

AudioServiceCallbackHandle AddAudioServiceConnectionCallback(std::function<void(bool)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioServiceConnectionCallback: empty callback");
  return AudioServiceCallbackHandle(std::make_shared<AudioServiceCallbackHandle::Impl>());
}

}  // namespace Halvane::Audio
