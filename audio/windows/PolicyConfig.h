// The system's policy-configuration interface, through which Windows' own sound settings change the
// default endpoint of a role. The SDK does not declare it; its class and interface IDs and the place
// of SetDefaultEndpoint in its table are what every Windows build since Vista has. The ten methods
// before it (formats, processing periods, share modes, property values) are never called here, so
// they are declared only as slots that keep the table's layout.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

// COM interfaces have no virtual destructor by design: an object frees itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace Halvane::Audio::Windows {

// {870af99c-171d-4f9e-af0d-e63df40c2bc9}
inline constexpr CLSID kPolicyConfigClass = {
    0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
// {f8679f50-850a-41cf-9c72-430f290290c8}
inline constexpr IID kPolicyConfigInterface = {
    0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};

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

}  // namespace Halvane::Audio::Windows
