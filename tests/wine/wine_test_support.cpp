/*
 * Starts the Windows test programs and supplies what they share. main turns the DLL arguments into
 * full paths before any test runs; code that runs earlier, such as static initialisers, would find
 * the paths empty. The rest wraps system calls: child processes with a time limit, regsvr32 on top
 * of that, a watchdog thread that ends a hung process, and IDispatch calls that resolve a name
 * before invoking it.
 */
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace wine_test {
namespace {
std::wstring g_serverPath;
std::wstring g_devicePath;

std::wstring FullPath(const char* path) {
  // With a length of -1 the count includes the terminator, so the buffer has room for it.
  const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
  wchar_t full[MAX_PATH] = {};
  GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
  return full;
}
}  // namespace

const std::wstring& ServerPath() { return g_serverPath; }
const std::wstring& DeviceControlPath() { return g_devicePath; }

// The thread reads the other members as soon as it starts, so thread_ must stay declared last. The
// text in what is not copied and must outlive the guard.
Watchdog::Watchdog(const char* what, DWORD timeoutMs)
    : what_(what),
      timeoutMs_(timeoutMs),
      done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      thread_(done_ ? CreateThread(nullptr, 0, &Watchdog::Watch, this, 0, nullptr) : nullptr) {}

Watchdog::~Watchdog() {
  if (done_) SetEvent(done_);
  if (thread_) {
    // The thread still uses done_ and this object, so it must have ended before either goes away.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (done_) CloseHandle(done_);
}

DWORD WINAPI Watchdog::Watch(void* self) {
  const auto* w = static_cast<const Watchdog*>(self);
  if (WaitForSingleObject(w->done_, w->timeoutMs_) == WAIT_OBJECT_0) return 0;
  std::fprintf(stderr, "watchdog: %s did not end within %lu ms\n", w->what_,
               static_cast<unsigned long>(w->timeoutMs_));
  std::fflush(stderr);
  // The stuck thread may hold any lock: end at once, without the loader.
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

int RunProcess(const std::wstring& commandLine, DWORD timeoutMs) {
  // CreateProcessW may write to the command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

int Regsvr32(const std::wstring& dll, bool unregister) {
  return RunProcess(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dll +
                    L"\"");
}

HRESULT LateBound::Id(const wchar_t* name, DISPID* id) const {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

HRESULT LateBound::Call(const wchar_t* name, WORD kind, VARIANT* result, VARIANT* args,
                        UINT argCount) const {
  DISPID id = 0;
  HRESULT hr = Id(name, &id);
  if (FAILED(hr)) return hr;
  // Invoke expects the new value of a property put to be passed as a named argument with this ID.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {args, nullptr, argCount, 0};
  if (kind == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  // Initialised without being cleared, so the caller must first release anything result still
  // holds.
  if (result) VariantInit(result);
  return object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr,
                         nullptr);
}

HRESULT LateBound::Get(const wchar_t* name, VARIANT* result) const {
  return Call(name, DISPATCH_PROPERTYGET, result);
}

HRESULT LateBound::Put(const wchar_t* name, VARIANT value) const {
  return Call(name, DISPATCH_PROPERTYPUT, nullptr, &value, 1);
}

HRESULT LateBound::Method(const wchar_t* name, VARIANT* result, VARIANT* args,
                          UINT argCount) const {
  // Script hosts call methods with both flags.
  return Call(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, result, args, argCount);
}

VARIANT BoolArg(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // Automation's true is -1, not 1.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

}  // namespace wine_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s [test options] SERVER.dll\n", argv[0]);
    return 2;
  }
  // InitGoogleTest has removed its own options by now, which leaves the server at argv[1].
  wine_test::g_serverPath = wine_test::FullPath(argv[1]);
  if (argc > 2) wine_test::g_devicePath = wine_test::FullPath(argv[2]);
  return RUN_ALL_TESTS();
}
