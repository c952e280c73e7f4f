// What the Windows backend needs around COM: a reference-counted pointer, COM initialised on the
// calling thread, and UTF-8 <-> UTF-16.
#pragma once

// COM interfaces have no virtual destructor by design: an object frees itself in Release.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include <windows.h>

#include <string>
#include <utility>

namespace Halvane::Audio::Windows {

// Initialises COM (multithreaded) on the calling thread, once per thread; it stays initialised
// until the thread ends (the main thread's, until the process ends). A thread that already has an
// apartment keeps it.
void EnsureCom();

std::wstring Widen(const std::string& utf8);   // invalid UTF-8 gives ""
std::string Narrow(const std::wstring& utf16);  // unpaired surrogates become U+FFFD

// "<call> failed with HRESULT 0x8xxxxxxx", for an error that says which call failed and how.
std::string Failure(const char* call, HRESULT result);

// Owns one reference to a COM object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : mPointer(other.mPointer) {
    if (mPointer != nullptr) mPointer->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : mPointer(std::exchange(other.mPointer, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(mPointer, other.mPointer);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (mPointer != nullptr) std::exchange(mPointer, nullptr)->Release();
  }
  T* Get() const { return mPointer; }
  T* operator->() const { return mPointer; }
  explicit operator bool() const { return mPointer != nullptr; }
  // For the out-parameter of a call that hands over a reference; releases what was held.
  T** Receive() {
    Reset();
    return &mPointer;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

 private:
  T* mPointer = nullptr;
};

// QueryInterface of an object that implements one interface besides IUnknown: hands out a
// reference to itself for either, nothing for any other.
template <typename Interface>
HRESULT QueryOwnInterface(Interface* self, REFIID own, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == own) {
    self->AddRef();
    *object = self;
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Frees a string the system allocated with CoTaskMemAlloc.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(mText); }
  LPWSTR* Receive() {
    CoTaskMemFree(mText);
    mText = nullptr;
    return &mText;
  }
  std::wstring Get() const { return mText != nullptr ? std::wstring(mText) : std::wstring(); }

 private:
  LPWSTR mText = nullptr;
};

}  // namespace Halvane::Audio::Windows
