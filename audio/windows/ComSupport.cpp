#include "ComSupport.h"

#include <objbase.h>

#include <climits>
#include <cstdio>

namespace Halvane::Audio::Windows {

namespace {

// Static initialisation runs on the main thread.
const DWORD gMainThread = GetCurrentThreadId();

// Balances a successful CoInitializeEx when a thread ends. Not on the main thread: its thread-local
// objects go in an exit handler, while the notification thread may still work in the apartment, and
// the process is ending anyway.
struct ThreadCom {
  ThreadCom() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE: already initialised the same way, which also needs balancing. RPC_E_CHANGED_MODE:
    // the thread is single-threaded already, which COM calls work in too.
    initialised = SUCCEEDED(result);
  }
  ThreadCom(const ThreadCom&) = delete;
  ThreadCom& operator=(const ThreadCom&) = delete;
  ~ThreadCom() {
    if (initialised && GetCurrentThreadId() != gMainThread) CoUninitialize();
  }
  bool initialised = false;
};

}  // namespace

void EnsureCom() {
  static thread_local ThreadCom com;
  static_cast<void>(com);
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, text.data(), length);
  return text;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

std::string Failure(const char* call, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return std::string(call) + " failed with HRESULT " + code;
}

}  // namespace Halvane::Audio::Windows
