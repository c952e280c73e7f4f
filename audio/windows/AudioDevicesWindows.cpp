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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "AudioDevices.h"
#include "ComSupport.h"
#include "DeviceID.h"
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

ComPtr<IMMDeviceEnumerator> Enumerator() {
  EnsureCom();
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              enumerator.ReceiveVoid()))) {
    enumerator.Reset();
  }
  return enumerator;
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
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return EndpointsChanged(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return EndpointsChanged(); }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return EndpointsChanged(); }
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
  // with the ones it knew, on the notification thread.
  static HRESULT EndpointsChanged() {
    try {
      Notification n;
      n.kind = Notification::Kind::Plugged;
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

// Tells the endpoint volume's changes of mute to the notification thread, addressed to one
// subscription. Reference-counted: the system may hold it a moment after it is unregistered.
class MuteListener final : public IAudioEndpointVolumeCallback {
 public:
  explicit MuteListener(uint64_t key) : mKey(key) {}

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
      n.kind = Notification::Kind::MuteChanged;
      n.target = mKey;
      n.muted = data->bMuted != FALSE;
      Notifier::Instance().Post(std::move(n));
    } catch (...) {
    }
    return S_OK;
  }

 private:
  ~MuteListener() = default;
  const uint64_t mKey;
  std::atomic<ULONG> mReferences{1};
};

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

class MuteCallbackHandle::Impl : public Subscription {
 public:
  Impl(std::shared_ptr<Notifier::Subscription> subscription, ComPtr<IAudioEndpointVolume> volume)
      : Subscription(std::move(subscription)), mVolume(std::move(volume)) {
    if (!mVolume) return;
    mListener = new MuteListener(Notifier::Key(*mSubscription));
    if (FAILED(mVolume->RegisterControlChangeNotify(mListener))) mVolume.Reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Unregisters first, so nothing new is posted; the base then waits for a call in flight.
  ~Impl() override {
    if (mVolume) {
      EnsureCom();
      mVolume->UnregisterControlChangeNotify(mListener);
    }
    if (mListener != nullptr) mListener->Release();
  }

 private:
  ComPtr<IAudioEndpointVolume> mVolume;
  MuteListener* mListener = nullptr;
};

// The endpoint service is part of the system: there is no connection that could be lost.
class AudioServiceCallbackHandle::Impl {};

// --- Enumeration and state --------------------------------------------------------------------

std::map<std::string, AudioDeviceInfo> GetAudioDeviceList(AudioDeviceDirection direction) {
  return ListEndpoints(direction, DEVICE_STATEMASK_ALL);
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
  ComPtr<Windows::IPolicyConfig> policy;
  if (FAILED(CoCreateInstance(Windows::kPolicyConfigClass, nullptr, CLSCTX_ALL, Windows::kPolicyConfigInterface,
                              policy.ReceiveVoid())) ||
      !policy) {
    // Without the system's interface a change cannot be made; the default stays as it was.
    return;
  }
  // The Default role is what the system's sound settings set: console and multimedia together.
  if (role == AudioDeviceRole::Communication) {
    policy->SetDefaultEndpoint(parsed->endpoint.c_str(), eCommunications);
  } else {
    policy->SetDefaultEndpoint(parsed->endpoint.c_str(), eConsole);
    policy->SetDefaultEndpoint(parsed->endpoint.c_str(), eMultimedia);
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
  // An endpoint that is not there gives a subscription that is never called.
  ComPtr<IAudioEndpointVolume> volume;
  auto last = std::make_shared<std::optional<bool>>();
  try {
    volume = EndpointVolume(id);
    BOOL muted = FALSE;
    if (SUCCEEDED(volume->GetMute(&muted))) *last = muted != FALSE;
  } catch (const device_error&) {
  }
  // The endpoint volume also tells volume changes: only a change of mute is passed on. `last` is
  // touched only on the notification thread after this.
  auto subscription = Notifier::Instance().Subscribe(Notification::Kind::MuteChanged, {},
                                                     [callback = std::move(callback), last](const Notification& n) {
                                                       if (*last == n.muted) return;
                                                       *last = n.muted;
                                                       callback(n.muted);
                                                     });
  return MuteCallbackHandle(std::make_shared<MuteCallbackHandle::Impl>(std::move(subscription), std::move(volume)));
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
