// Helpers shared by the Windows test clients: COM set-up, the server's path
// from the command line, running a program, pumping the message loop, and
// small wrappers for automation values.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <string>

namespace wine_test {

// The DLL under test: the first argument after the test framework's own,
// as a full Windows path.
const std::wstring& ServerPath();
// The DLL whose OrvaneSimControl drives the reader: the argument after the
// server's when one is given (the device side of a real reader), else empty.
const std::wstring& DeviceControlPath();

// COM on the calling thread, in a single-threaded apartment, for a scope.
class Apartment {
 public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Owns one interface reference.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owns a BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* Out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR Get() const { return b_; }
  std::wstring Text() const { return b_ ? std::wstring(b_, SysStringLen(b_)) : std::wstring(); }

 private:
  BSTR b_ = nullptr;
};

// Runs a command line and returns its exit code (or -1 when it cannot start
// or does not end within the time-out).
int RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);

// regsvr32 on the server: /s always, /u when unregistering.
int Regsvr32(const std::wstring& dll, bool unregister);

// Dispatches the thread's messages until done() holds or the time-out
// passes; returns done().
// The time-out holds also while messages never stop coming.
template <typename Done>
bool PumpUntil(const Done& done, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    MSG msg;
    while (GetTickCount64() - start < timeoutMs && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
    if (done()) return true;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(timeoutMs - elapsed),
                              QS_ALLINPUT);
  }
}

// Ends the process with a failure when the scope it guards has not ended in
// time, so a hang fails the suite instead of holding up the run.
class Watchdog {
 public:
  Watchdog(const char* what, DWORD timeoutMs);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static DWORD WINAPI Watch(void* self);
  const char* what_;
  DWORD timeoutMs_;
  HANDLE done_;
  HANDLE thread_;
};

// Late binding by name, as script hosts do it.
class LateBound {
 public:
  explicit LateBound(IDispatch* object) : object_(object) {}
  HRESULT Id(const wchar_t* name, DISPID* id) const;
  // Calls a method or reads a property; the result lands in result.
  HRESULT Call(const wchar_t* name, WORD kind, VARIANT* result, VARIANT* args = nullptr,
               UINT argCount = 0) const;
  HRESULT Get(const wchar_t* name, VARIANT* result) const;
  HRESULT Put(const wchar_t* name, VARIANT value) const;
  HRESULT Method(const wchar_t* name, VARIANT* result, VARIANT* args = nullptr,
                 UINT argCount = 0) const;

 private:
  IDispatch* object_;
};

VARIANT BoolArg(bool value);

// An export of a loaded module as the function type it has.
template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace wine_test
