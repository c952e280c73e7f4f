// The backend's checks on a real Windows machine with one audio endpoint at least (the hosted CI
// runner with a virtual audio driver): one line per check, "ok" or "FAILED" and what was seen;
// exit status 1 when any check failed. Each check leaves the defaults and mutes as it found them.
//   windows_probe.exe [device instance ID]
// With a device instance ID (pnputil's, of the endpoint's audio device) the last check disables
// and enables that device.
#include <windows.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioDevices.h"
#include "ComSupport.h"
#include "PolicyConfig.h"

using namespace Halvane::Audio;
using Windows::ComPtr;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// What a check saw; empty when it passed.
using Outcome = std::string;

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
  return text;
}

// Calls from the system arrive on other threads: a callback records, the check waits.
template <typename T>
class Seen {
 public:
  void Add(T value) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mValues.push_back(std::move(value));
    }
    mChanged.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<T>&)>& done) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [&] { return done(mValues); });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<T> mValues;
};

// Creates the policy-configuration object on a thread of its own, in the given apartment.
Outcome CreatePolicyOn(DWORD apartment) {
  Outcome outcome;
  std::thread([&] {
    const HRESULT init = CoInitializeEx(nullptr, apartment);
    {
      const auto policy = Windows::CreatePolicyConfig();
      if (!policy) outcome = "the class answers none of its interface IDs";
    }
    if (SUCCEEDED(init)) CoUninitialize();
  }).join();
  return outcome;
}

std::vector<std::string> Outputs() {
  std::vector<std::string> ids;
  for (const auto& [id, info] : GetAudioDeviceList(AudioDeviceDirection::Output)) {
    if (info.state == AudioDeviceState::Connected) ids.push_back(id);
  }
  return ids;
}

std::string MultimediaDefault() {
  Windows::EnsureCom();
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  Windows::CoTaskString id;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              enumerator.ReceiveVoid())) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, device.Receive())) ||
      FAILED(device->GetId(id.Receive()))) {
    return {};
  }
  return "output/" + Windows::Narrow(id.Get());
}

Outcome BogusIDFails() {
  const auto policy = Windows::CreatePolicyConfig();
  if (!policy) return "the class answers none of its interface IDs";
  const HRESULT set = policy->SetDefaultEndpoint(L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", eConsole);
  return FAILED(set) ? Outcome() : "SetDefaultEndpoint of a bogus ID gave " + Hex(set);
}

// Each role set through the layer reads back; with one endpoint only the same one is set again.
Outcome SetsReadBack() {
  const auto outputs = Outputs();
  if (outputs.empty()) return "no active output endpoint";
  Outcome outcome;
  for (const AudioDeviceRole role : {AudioDeviceRole::Default, AudioDeviceRole::Communication}) {
    const std::string before = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, role);
    const std::string target = outputs.size() > 1 && outputs[0] == before ? outputs[1] : outputs[0];
    try {
      SetDefaultAudioDeviceID(AudioDeviceDirection::Output, role, target);
    } catch (const std::exception& error) {
      return std::string("the set raised ") + error.what();
    }
    const std::string now = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, role);
    const std::string name = role == AudioDeviceRole::Default ? "Default" : "Communication";
    if (now != target) outcome += name + " set to " + target + " reads " + now + "; ";
    if (role == AudioDeviceRole::Default && MultimediaDefault() != target) {
      outcome += "multimedia reads " + MultimediaDefault() + "; ";
    }
    if (!before.empty() && before != "output/") SetDefaultAudioDeviceID(AudioDeviceDirection::Output, role, before);
  }
  return outcome;
}

Outcome MuteReachesTheSubscription(const std::string& id) {
  Seen<bool> seen;
  const bool before = IsAudioDeviceMuted(id);
  const auto handle = AddAudioDeviceMuteUnmuteCallback(id, [&](bool muted) { seen.Add(muted); });
  before ? UnmuteAudioDevice(id) : MuteAudioDevice(id);
  const bool told = seen.WaitFor([&](const std::vector<bool>& values) { return !values.empty() && values.back() == !before; });
  before ? MuteAudioDevice(id) : UnmuteAudioDevice(id);
  const bool toldBack = seen.WaitFor([&](const std::vector<bool>& values) { return !values.empty() && values.back() == before; });
  if (!told) return "no mute change came";
  if (!toldBack) return "the change back did not come";
  return {};
}

Outcome MuteOfDefault() {
  const std::string id = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
  try {
    return MuteReachesTheSubscription(id);
  } catch (const std::exception& error) {
    return std::string("raised ") + error.what();
  }
}

// pnputil with one argument naming the device; its exit status.
DWORD Pnputil(const wchar_t* verb, const std::wstring& instance) {
  std::wstring line = L"pnputil.exe " + std::wstring(verb) + L" \"" + instance + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return GetLastError();
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

Outcome DisableAndEnable(const std::wstring& instance) {
  if (instance.empty()) return "no device instance ID was given";
  if (instance.find(L'"') != std::wstring::npos) return "the device instance ID has a quote";
  const std::string id = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
  Seen<std::pair<AudioDevicePlugEvent, std::string>> events;
  Seen<bool> mutes;
  const auto plug = AddAudioDevicePlugEventCallback(
      [&](AudioDevicePlugEvent event, const std::string& endpoint) { events.Add({event, endpoint}); });
  const auto mute = AddAudioDeviceMuteUnmuteCallback(id, [&](bool muted) { mutes.Add(muted); });
  const auto has = [&](AudioDevicePlugEvent event) {
    return [&, event](const std::vector<std::pair<AudioDevicePlugEvent, std::string>>& values) {
      for (const auto& value : values) {
        if (value.first == event && value.second == id) return true;
      }
      return false;
    };
  };
  if (const DWORD status = Pnputil(L"/disable-device", instance); status != 0) {
    return "pnputil /disable-device ended with " + std::to_string(status);
  }
  const bool removed = events.WaitFor(has(AudioDevicePlugEvent::Removed));
  // One made while the endpoint is not in use starts when it is.
  Seen<bool> absentMutes;
  const auto absent = AddAudioDeviceMuteUnmuteCallback(id, [&](bool muted) { absentMutes.Add(muted); });
  if (const DWORD status = Pnputil(L"/enable-device", instance); status != 0) {
    return "pnputil /enable-device ended with " + std::to_string(status);
  }
  const bool added = events.WaitFor(has(AudioDevicePlugEvent::Added));
  if (!removed) return "no Removed came for " + id;
  if (!added) return "no Added came for " + id;
  try {
    const bool before = IsAudioDeviceMuted(id);
    before ? UnmuteAudioDevice(id) : MuteAudioDevice(id);
    const auto changed = [&](const std::vector<bool>& values) { return !values.empty() && values.back() == !before; };
    const bool told = mutes.WaitFor(changed);
    const bool absentTold = absentMutes.WaitFor(changed);
    before ? MuteAudioDevice(id) : UnmuteAudioDevice(id);
    if (!told) return "after the device came back, its mute subscription was not told";
    if (!absentTold) return "a mute subscription made while the device was disabled was not told once it was enabled";
  } catch (const std::exception& error) {
    return std::string("after the device came back, the mute raised ") + error.what();
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  const std::wstring instance = argc > 1 ? argv[1] : L"";
  const std::pair<const char*, std::function<Outcome()>> checks[] = {
      {"the policy class is created on a multithreaded thread", [] { return CreatePolicyOn(COINIT_MULTITHREADED); }},
      {"the policy class is created on a single-threaded thread", [] { return CreatePolicyOn(COINIT_APARTMENTTHREADED); }},
      {"a bogus endpoint ID gives a failed HRESULT", BogusIDFails},
      {"a set reads back for each role", SetsReadBack},
      {"a mute change reaches the subscription", MuteOfDefault},
      {"disabling and enabling the device gives Removed, Added, and live mute subscriptions, also one made while "
       "it was disabled",
       [&] { return DisableAndEnable(instance); }},
  };
  int failed = 0;
  for (const auto& [name, check] : checks) {
    Outcome outcome;
    try {
      outcome = check();
    } catch (const std::exception& error) {
      outcome = std::string("raised ") + error.what();
    }
    std::printf("%s: %s%s%s\n", outcome.empty() ? "ok" : "FAILED", name, outcome.empty() ? "" : ": ", outcome.c_str());
    std::fflush(stdout);
    if (!outcome.empty()) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
