#include "WineDefaults.h"

#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "ComSupport.h"

using Halvane::Audio::Windows::ComPtr;
using Halvane::Audio::Windows::Narrow;
using Halvane::Audio::Windows::QueryOwnInterface;

namespace {

const wchar_t* const kKey = L"Software\\Wine\\Drivers\\winepulse.drv";
// Not one Wine reads: writing it only wakes the watcher.
const wchar_t* const kNudge = L"VelloranNudge";
constexpr auto kTold = std::chrono::seconds(5);
constexpr auto kNudgeEvery = std::chrono::milliseconds(50);

struct Value {
  const wchar_t* name;
  EDataFlow flow;
  ERole role;  // the role whose change Wine tells for it
};
constexpr std::array<Value, 4> kValues{{{L"DefaultOutput", eRender, eConsole},
                                        {L"DefaultVoiceOutput", eRender, eCommunications},
                                        {L"DefaultInput", eCapture, eConsole},
                                        {L"DefaultVoiceInput", eCapture, eCommunications}}};

std::optional<std::size_t> SlotOf(const wchar_t* name) {
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    if (std::wstring(kValues[i].name) == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> SlotOf(EDataFlow flow, ERole role) {
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    if (kValues[i].flow == flow && kValues[i].role == role) return i;
  }
  return std::nullopt;
}

bool SetValue(const wchar_t* name, const std::wstring& endpoint) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()),
                                        static_cast<DWORD>((endpoint.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::wstring GetValue(const wchar_t* name) {
  wchar_t text[512] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return {};
  return text;
}

void Nudge() {
  static std::atomic<DWORD> sCount{GetTickCount()};
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD fresh = ++sCount;
  RegSetValueExW(key, kNudge, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&fresh), sizeof fresh);
  RegCloseKey(key);
}

// What Wine told last for each value, on Wine's watcher thread.
class TestsClient final : public IMMNotificationClient {
 public:
  static TestsClient& Instance() {
    static TestsClient* const instance = new TestsClient();
    return *instance;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return QueryOwnInterface<IMMNotificationClient>(this, __uuidof(IMMNotificationClient), iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR endpoint) override {
    if (mHold.count() > 0) std::this_thread::sleep_for(mHold);
    const auto slot = SlotOf(flow, role);
    if (!slot) return S_OK;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTold[*slot] = endpoint != nullptr ? endpoint : L"";
      ++mTellings;
    }
    mChanged.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // Writes the value and waits until Wine tells it; false when it did not in time.
  bool WriteAndConfirm(std::size_t slot, const std::wstring& endpoint) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mWine[slot] == endpoint) return true;
    // Only a telling after this write confirms it.
    mTold[slot].clear();
    if (!SetValue(kValues[slot].name, endpoint)) return false;
    if (!WaitUntilTold(lock, slot, endpoint)) return false;
    mWine[slot] = endpoint;
    return true;
  }

  std::wstring Told(std::size_t slot) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTold[slot];
  }

 private:
  TestsClient() {
    if (const char* hold = std::getenv("VELLORAN_WINE_HOLD_MS")) mHold = std::chrono::milliseconds(std::atoi(hold));
    Halvane::Audio::Windows::EnsureCom();
    CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                     mEnumerator.ReceiveVoid());
    if (!mEnumerator || FAILED(mEnumerator->RegisterEndpointNotificationCallback(this))) {
      ADD_FAILURE() << "the tests' notification client could not be registered with Wine";
      return;
    }
    // Until the watcher has made its first read, a write may become part of its copy untold. A
    // fresh name in one value, again until one is told, shows that it has; the value then goes
    // back to what it was.
    const std::size_t slot = 3;
    const std::wstring before = GetValue(kValues[slot].name);
    bool told = false;
    std::unique_lock<std::mutex> lock(mMutex);
    for (int round = 0; round < 20 && !told; ++round) {
      const std::wstring fresh = L"{velloran-start-" + std::to_wstring(GetTickCount()) + L"-" +
                                 std::to_wstring(round) + L"}";
      SetValue(kValues[slot].name, fresh);
      told = WaitUntilTold(lock, slot, fresh, std::chrono::milliseconds(250));
      if (told) mWine[slot] = fresh;
    }
    if (!told) {
      ADD_FAILURE() << "Wine's default-device watcher told no change in 5 s: is its notification thread running?";
      return;
    }
    // The other three are as Wine read them first; this one goes back to what it was.
    for (std::size_t other = 0; other < kValues.size(); ++other) {
      if (other != slot) mWine[other] = GetValue(kValues[other].name);
    }
    lock.unlock();
    if (!before.empty() && !WriteAndConfirm(slot, before)) {
      ADD_FAILURE() << "Wine did not tell that DefaultVoiceInput went back to " << Narrow(before);
    }
  }

  bool WaitUntilTold(std::unique_lock<std::mutex>& lock, std::size_t slot, const std::wstring& endpoint,
                     std::chrono::milliseconds within = kTold) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (mTold[slot] != endpoint) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const unsigned long tellings = mTellings;
      mChanged.wait_for(lock, kNudgeEvery, [&] { return mTold[slot] == endpoint || mTellings != tellings; });
      if (mTold[slot] == endpoint) break;
      // Wine read the key before this write and is not watching yet, or the watch missed it.
      lock.unlock();
      Nudge();
      lock.lock();
    }
    return true;
  }

  std::chrono::milliseconds mHold{0};
  ComPtr<IMMDeviceEnumerator> mEnumerator;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::array<std::wstring, 4> mTold;  // what Wine told last
  std::array<std::wstring, 4> mWine;  // what Wine is known to have
  unsigned long mTellings = 0;
};

}  // namespace

void WatchWineDefaults() { TestsClient::Instance(); }

void WriteWineDefault(const wchar_t* value, const std::wstring& endpoint) {
  const auto slot = SlotOf(value);
  if (!slot) {
    ADD_FAILURE() << "no default of Wine is named " << Narrow(value);
    return;
  }
  auto& client = TestsClient::Instance();
  if (!client.WriteAndConfirm(*slot, endpoint)) {
    const std::wstring told = client.Told(*slot);
    ADD_FAILURE() << "Wine did not tell within " << kTold.count() << " s that " << Narrow(value) << " became "
                  << Narrow(endpoint) << " (since the write it told " << (told.empty() ? "nothing" : Narrow(told))
                  << ")";
  }
}
