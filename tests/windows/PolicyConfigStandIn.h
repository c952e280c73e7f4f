// A stand-in for the system's policy-configuration class, for tests under Wine, which does not have
// it. Registered in the test process, it is what the layer's CoCreateInstance finds; its
// SetDefaultEndpoint records the call and writes the default into the registry values that Wine's
// PulseAudio driver reads (WriteWineDefault), so the layer's own call path runs end to end. Tests only.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <mutex>
#include <string>
#include <vector>

class PolicyConfigStandIn {
 public:
  struct Call {
    std::wstring endpoint;
    ERole role;
    bool operator==(const Call& other) const { return endpoint == other.endpoint && role == other.role; }
  };

  // Registers the class for this process (from a multithreaded apartment); true on success. Once
  // registered, a second call does nothing.
  static bool Register();
  // Takes the class away again, as on a machine without it.
  static void Revoke();

  static std::vector<Call> Calls();
  static void ClearCalls();
  // The interface IDs the creations asked for since the last Answer, in order.
  static std::vector<IID> Asked();

  // How the stand-in answers, as one system or another would: the interface IDs its objects have
  // (none: the creation fails with E_NOINTERFACE) and what SetDefaultEndpoint returns; a call that
  // fails changes nothing. Answer() alone is Windows 10 1607 and later: the current ID, S_OK.
  static void Answer(std::vector<IID> interfaces, HRESULT setResult);
  static void Answer();
};
