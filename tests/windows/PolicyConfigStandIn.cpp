#include "PolicyConfigStandIn.h"

#include <atomic>

#include "ComSupport.h"
#include "PolicyConfig.h"
#include "WineDefaults.h"

using Halvane::Audio::Windows::IPolicyConfig;
using Halvane::Audio::Windows::QueryOwnInterface;
using Halvane::Audio::Windows::kPolicyConfigClass;
using Halvane::Audio::Windows::kPolicyConfigInterface;

// COM objects free themselves in Release; their interfaces have no virtual destructor by design.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

std::mutex gMutex;
std::vector<PolicyConfigStandIn::Call> gCalls;
DWORD gCookie = 0;
std::vector<IID> gInterfaces{kPolicyConfigInterface};
std::vector<IID> gAsked;
HRESULT gSetResult = S_OK;

bool Answers(REFIID iid) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (const IID& answered : gInterfaces) {
    if (iid == answered) return true;
  }
  return false;
}

bool IsCapture(const std::wstring& endpoint) {
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(&enumerator)))) {
    return false;
  }
  bool capture = false;
  IMMDevice* device = nullptr;
  if (SUCCEEDED(enumerator->GetDevice(endpoint.c_str(), &device))) {
    IMMEndpoint* info = nullptr;
    if (SUCCEEDED(device->QueryInterface(__uuidof(IMMEndpoint), reinterpret_cast<void**>(&info)))) {
      EDataFlow flow = eRender;
      capture = SUCCEEDED(info->GetDataFlow(&flow)) && flow == eCapture;
      info->Release();
    }
    device->Release();
  }
  enumerator->Release();
  return capture;
}

class StandIn final : public IPolicyConfig {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return QueryOwnInterface<IPolicyConfig>(this, Answers(iid) ? iid : IID_IUnknown, iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++mReferences; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --mReferences;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Reserved0() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved2() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }

  // Wine keeps one value for console and multimedia: both write it, as the system would set both.
  HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR deviceId, ERole role) override {
    if (deviceId == nullptr) return E_POINTER;
    const std::wstring endpoint(deviceId);
    HRESULT result = S_OK;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gCalls.push_back({endpoint, role});
      result = gSetResult;
    }
    if (FAILED(result)) return result;
    const bool capture = IsCapture(endpoint);
    if (role == eCommunications) {
      WriteWineDefault(capture ? L"DefaultVoiceInput" : L"DefaultVoiceOutput", endpoint);
    } else {
      WriteWineDefault(capture ? L"DefaultInput" : L"DefaultOutput", endpoint);
    }
    return S_OK;
  }

 private:
  ~StandIn() = default;
  std::atomic<ULONG> mReferences{1};
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return QueryOwnInterface<IClassFactory>(this, __uuidof(IClassFactory), iid, object);
  }
  // One factory for the process, never freed.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gAsked.push_back(iid);
    }
    StandIn* standIn = new StandIn();
    const HRESULT result = standIn->QueryInterface(iid, object);
    standIn->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

}  // namespace

bool PolicyConfigStandIn::Register() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gCookie != 0) return true;
  return SUCCEEDED(CoRegisterClassObject(kPolicyConfigClass, &gFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                         &gCookie));
}

void PolicyConfigStandIn::Revoke() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gCookie == 0) return;
  CoRevokeClassObject(gCookie);
  gCookie = 0;
}

std::vector<PolicyConfigStandIn::Call> PolicyConfigStandIn::Calls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

void PolicyConfigStandIn::ClearCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.clear();
}

std::vector<IID> PolicyConfigStandIn::Asked() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gAsked;
}

void PolicyConfigStandIn::Answer(std::vector<IID> interfaces, HRESULT setResult) {
  std::lock_guard<std::mutex> lock(gMutex);
  gInterfaces = std::move(interfaces);
  gSetResult = setResult;
  gAsked.clear();
}

void PolicyConfigStandIn::Answer() { Answer({kPolicyConfigInterface}, S_OK); }
