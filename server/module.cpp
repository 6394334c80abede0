// The server's entry point and its unload accounting.
#include "module.h"

#include <atomic>

namespace OrvaneHID::server {
namespace {
HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace

HMODULE Module() { return g_module; }

std::wstring ModulePath() {
  // A path that does not fit is cut off and the call returns the full buffer size, so n equal to
  // the size means try again with twice the room: 260 characters, then 520. Zero means failure and
  // gives an empty path.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

HRESULT LoadServerTypeLib(ITypeLib** out) {
  *out = nullptr;
  const std::wstring path = ModulePath();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  // REGKIND_NONE loads the library without registering it.
  return LoadTypeLibEx(path.c_str(), REGKIND_NONE, out);
}

void ObjectCreated() { ++g_objects; }
void ObjectDestroyed() { --g_objects; }
void Lock(bool lock) {
  if (lock)
    ++g_locks;
  else
    --g_locks;
}
// A client's lock keeps the module loaded even when no object is alive, so both counts must be
// zero.
bool CanUnload() { return g_objects == 0 && g_locks == 0; }

}  // namespace OrvaneHID::server

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Thread notifications stay on: the statically linked runtime uses them.
  if (reason == DLL_PROCESS_ATTACH) OrvaneHID::server::g_module = instance;
  return TRUE;
}

extern "C" HRESULT __stdcall DllCanUnloadNow() {
  return OrvaneHID::server::CanUnload() ? S_OK : S_FALSE;
}
