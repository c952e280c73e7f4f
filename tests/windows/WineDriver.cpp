#include "WineDriver.h"

#include <windows.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <map>
#include <memory>

#include "ComSupport.h"
#include "DeviceID.h"
#include "PolicyConfigStandIn.h"
#include "WineDefaults.h"

using Halvane::Audio::AudioDeviceDirection;
using Halvane::Audio::MakeDeviceID;
using Halvane::Audio::Windows::ComPtr;
using Halvane::Audio::Windows::CoTaskString;
using Halvane::Audio::Windows::Narrow;
using Halvane::Audio::Windows::Widen;

namespace {

ComPtr<IMMDeviceEnumerator> Enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                   enumerator.ReceiveVoid());
  return enumerator;
}

// The active endpoints of a direction by friendly name, as IDs.
std::map<std::string, std::string> EndpointsByName(AudioDeviceDirection direction) {
  std::map<std::string, std::string> byName;
  const auto enumerator = Enumerator();
  ComPtr<IMMDeviceCollection> collection;
  if (!enumerator || FAILED(enumerator->EnumAudioEndpoints(direction == AudioDeviceDirection::Input ? eCapture : eRender,
                                                           DEVICE_STATE_ACTIVE, collection.Receive()))) {
    return byName;
  }
  UINT count = 0;
  collection->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    ComPtr<IPropertyStore> store;
    CoTaskString id;
    if (FAILED(collection->Item(i, device.Receive())) || FAILED(device->GetId(id.Receive())) ||
        FAILED(device->OpenPropertyStore(STGM_READ, store.Receive()))) {
      continue;
    }
    PROPVARIANT name;
    PropVariantInit(&name);
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &name)) && name.vt == VT_LPWSTR) {
      byName[Narrow(name.pwszVal)] = MakeDeviceID(direction, Narrow(id.Get()));
    }
    PropVariantClear(&name);
  }
  return byName;
}

ComPtr<IAudioEndpointVolume> Volume(const std::string& id) {
  const auto enumerator = Enumerator();
  ComPtr<IMMDevice> device;
  ComPtr<IAudioEndpointVolume> volume;
  if (enumerator && SUCCEEDED(enumerator->GetDevice(WineDriver::EndpointOf(id).c_str(), device.Receive()))) {
    device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.ReceiveVoid());
  }
  return volume;
}

std::string ReadDefault(AudioDeviceDirection direction, ERole role) {
  const auto enumerator = Enumerator();
  ComPtr<IMMDevice> device;
  CoTaskString id;
  if (!enumerator ||
      FAILED(enumerator->GetDefaultAudioEndpoint(direction == AudioDeviceDirection::Input ? eCapture : eRender, role,
                                                 device.Receive())) ||
      FAILED(device->GetId(id.Receive()))) {
    return {};
  }
  return MakeDeviceID(direction, Narrow(id.Get()));
}

}  // namespace

WineDriver::WineDriver() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  WatchWineDefaults();
  EXPECT_TRUE(PolicyConfigStandIn::Register()) << "the policy-configuration stand-in could not be registered";
}

std::wstring WineDriver::EndpointOf(const std::string& id) {
  return Widen(Halvane::Audio::SplitDeviceID(id).uid);
}

std::vector<std::string> WineDriver::KnownDevices(AudioDeviceDirection direction) {
  const auto byName = EndpointsByName(direction);
  const char* names[2] = {"Velloran Output 1", "Velloran Output 2"};
  if (direction == AudioDeviceDirection::Input) {
    names[0] = "Velloran Input 1";
    names[1] = "Velloran Input 2";
  }
  std::vector<std::string> ids;
  for (const char* name : names) {
    const auto it = byName.find(name);
    if (it == byName.end()) {
      ADD_FAILURE() << "Wine lists no endpoint \"" << name << "\": is PULSE_SERVER the test server?";
      ids.push_back(MakeDeviceID(direction, name));
    } else {
      ids.push_back(it->second);
    }
  }
  return ids;
}

void WineDriver::Reset() {
  PolicyConfigStandIn::ClearCalls();
  for (const auto direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
    const auto known = KnownDevices(direction);
    const bool input = direction == AudioDeviceDirection::Input;
    WriteWineDefault(input ? L"DefaultInput" : L"DefaultOutput", EndpointOf(known[0]));
    WriteWineDefault(input ? L"DefaultVoiceInput" : L"DefaultVoiceOutput", EndpointOf(known[1]));
    for (const std::string& id : known) SetMuteElsewhere(id, false);
  }
}

std::vector<std::string> WineDriver::PlugDevice(const std::string&, bool, bool) {
  ADD_FAILURE() << CannotShowPlugging();
  return {};
}

void WineDriver::UnplugDevice(const std::string&) {}

void WineDriver::SetDefaultElsewhere(AudioDeviceDirection direction, const std::string& id) {
  WriteWineDefault(direction == AudioDeviceDirection::Input ? L"DefaultInput" : L"DefaultOutput", EndpointOf(id));
}

std::string WineDriver::DefaultElsewhere(AudioDeviceDirection direction) { return ReadDefault(direction, eConsole); }

void WineDriver::SetCommunicationElsewhere(AudioDeviceDirection direction, const std::string& id) {
  WriteWineDefault(direction == AudioDeviceDirection::Input ? L"DefaultVoiceInput" : L"DefaultVoiceOutput",
                   EndpointOf(id));
}

std::string WineDriver::CommunicationElsewhere(AudioDeviceDirection direction) {
  return ReadDefault(direction, eCommunications);
}

void WineDriver::SetMuteElsewhere(const std::string& id, bool muted) {
  if (const auto volume = Volume(id)) volume->SetMute(muted ? TRUE : FALSE, nullptr);
}

bool WineDriver::MuteElsewhere(const std::string& id) {
  BOOL muted = FALSE;
  if (const auto volume = Volume(id)) volume->GetMute(&muted);
  return muted != FALSE;
}

std::string WineDriver::CannotShowMuteElsewhere() const {
  return "Wine accepts a mute set but keeps it nowhere: it does not reach PulseAudio, a later read does not "
         "show it, and no volume notification comes";
}

std::string WineDriver::CannotShowVolumeElsewhere() const {
  return "Wine answers every endpoint's volume as full and sets none: SetMasterVolumeLevelScalar answers "
         "E_NOTIMPL, and no volume notification comes";
}

std::string WineDriver::CannotShowPlugging() const {
  return "Wine does not see a device added while a process runs, and sends no notification for a device added "
         "or removed";
}

AudioBackendParam WineBackendParam() {
  return {"Wine", [] { return std::make_unique<WineDriver>(); }};
}
