// The system's policy-configuration interface, through which Windows' own sound settings change the
// default endpoint of a role. The SDK does not declare it. Its class ID and the place of
// SetDefaultEndpoint in its table (after ten methods: formats, processing periods, share modes,
// property values, which are never called here and are declared only as slots that keep the
// layout) are the same on every Windows 10 and 11; its interface ID is not: Windows 10 1607 and
// later and Windows 11 answer f8679f50-850a-41cf-9c72-430f290290c8, while 1507 (TH1) and 1511 (TH2)
// each have an ID of their own for the same table.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include "ComSupport.h"

// COM interfaces have no virtual destructor by design: an object frees itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace Halvane::Audio::Windows {

// {870af99c-171d-4f9e-af0d-e63df40c2bc9}
inline constexpr CLSID kPolicyConfigClass = {
    0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
// {f8679f50-850a-41cf-9c72-430f290290c8}: Windows 10 1607 and later, Windows 11.
inline constexpr IID kPolicyConfigInterface = {
    0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};
// {ca286fc3-91fd-42c3-8e9b-caafa66242e3}: Windows 10 1507.
inline constexpr IID kPolicyConfigInterfaceTH1 = {
    0xca286fc3, 0x91fd, 0x42c3, {0x8e, 0x9b, 0xca, 0xaf, 0xa6, 0x62, 0x42, 0xe3}};
// {6be54be8-a068-4875-a49d-0c2966473b11}: Windows 10 1511.
inline constexpr IID kPolicyConfigInterfaceTH2 = {
    0x6be54be8, 0xa068, 0x4875, {0xa4, 0x9d, 0x0c, 0x29, 0x66, 0x47, 0x3b, 0x11}};
// In the order tried: the current one first.
inline constexpr IID kPolicyConfigInterfaces[] = {kPolicyConfigInterface, kPolicyConfigInterfaceTH1,
                                                  kPolicyConfigInterfaceTH2};

class IPolicyConfig : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Reserved0() = 0;  // GetMixFormat
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;  // GetDeviceFormat
  virtual HRESULT STDMETHODCALLTYPE Reserved2() = 0;  // ResetDeviceFormat
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // SetDeviceFormat
  virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;  // GetProcessingPeriod
  virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;  // SetProcessingPeriod
  virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;  // GetShareMode
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;  // SetShareMode
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;  // GetPropertyValue
  virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;  // SetPropertyValue
  // Makes the endpoint (its ID as the enumerator gives it) the default of the role.
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR deviceId, ERole role) = 0;
};

#pragma GCC diagnostic pop

// The policy-configuration object through the first of its interface IDs the system answers;
// null when it answers none (the class is missing, as under Wine).
inline ComPtr<IPolicyConfig> CreatePolicyConfig() {
  EnsureCom();
  ComPtr<IPolicyConfig> policy;
  for (const IID& iid : kPolicyConfigInterfaces) {
    if (SUCCEEDED(CoCreateInstance(kPolicyConfigClass, nullptr, CLSCTX_ALL, iid, policy.ReceiveVoid())) && policy) {
      return policy;
    }
  }
  policy.Reset();
  return policy;
}

}  // namespace Halvane::Audio::Windows
