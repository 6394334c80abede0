// Self-registration: the class, its programmatic identifier, the type
// library and its interfaces. Unregistering removes every key we wrote (the
// programmatic identifier only once no bitness has the class), and succeeds
// when there is nothing left to remove.
// clang-format off
#include <windows.h>
#include <oleauto.h>
#include <olectl.h>
// clang-format on

#include <string>

#include "OrvaneHID_h.h"
#include "module.h"
#include "owners.h"

namespace OrvaneHID::server {
namespace {

constexpr wchar_t kProgId[] = L"OrvaneHID.clsLKM260";
constexpr wchar_t kClassName[] = L"clsLKM260";
constexpr wchar_t kVersion[] = L"2.0";
constexpr WORD kLibMajor = 2, kLibMinor = 0;

#ifdef _WIN64
constexpr SYSKIND kSysKind = SYS_WIN64;
// The registry view of the other bitness's server.
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// Creates `subkey` under HKEY_CLASSES_ROOT and sets one string value (the
// default value when name is null).
LSTATUS SetString(const std::wstring& subkey, const wchar_t* name, const std::wstring& value) {
  UniqueHkey key;
  const LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0,
                                         KEY_SET_VALUE, nullptr, key.Out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void DeleteTree(const std::wstring& subkey) { RegDeleteTreeW(HKEY_CLASSES_ROOT, subkey.c_str()); }

std::wstring ClassKey() { return L"CLSID\\" + GuidText(CLSID_clsLKM260); }

// The class is kept per registry view, so each bitness has its own.
bool OtherBitnessRegistered() {
  UniqueHkey key;
  return RegOpenKeyExW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\InprocServer32").c_str(), 0,
                       KEY_QUERY_VALUE | kOtherView, key.Out()) == ERROR_SUCCESS;
}

// `subkey` and all below it, in one registry view (on 32-bit Windows the
// view is ignored).
void DeleteTreeIn(REGSAM view, const std::wstring& subkey) {
  {
    UniqueHkey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0,
                      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | view,
                      key.Out()) != ERROR_SUCCESS)
      return;
    RegDeleteTreeW(key.Get(), nullptr);
  }
  RegDeleteKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), view, 0);
}

HRESULT RegisterClassKeys(const std::wstring& path) {
  const std::wstring cls = ClassKey();
  const std::wstring clsid = GuidText(CLSID_clsLKM260);
  const struct {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  } entries[] = {
      {cls, nullptr, kClassName},
      {cls + L"\\InprocServer32", nullptr, path},
      {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {cls + L"\\ProgID", nullptr, kProgId},
      {cls + L"\\VERSION", nullptr, kVersion},
      {cls + L"\\TypeLib", nullptr, GuidText(LIBID_OrvaneHID)},
      {cls + L"\\Programmable", nullptr, L""},
      {kProgId, nullptr, kProgId},
      {std::wstring(kProgId) + L"\\CLSID", nullptr, clsid},
  };
  for (const auto& e : entries) {
    const LSTATUS status = SetString(e.key, e.name, e.value);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  }
  return S_OK;
}

// Through the library itself, with the plain path of the server as the
// library's location.
HRESULT RegisterLibrary(const std::wstring& path) {
  ComPtr<ITypeLib> library;
  const HRESULT hr = LoadServerTypeLib(library.Out());
  if (FAILED(hr)) return hr;
  return RegisterTypeLib(library.Get(), const_cast<LPOLESTR>(path.c_str()), nullptr);
}

void UnregisterAll() {
  UnRegisterTypeLib(LIBID_OrvaneHID, kLibMajor, kLibMinor, LOCALE_NEUTRAL, kSysKind);
  // What a library registration left for the interfaces, in case the system
  // kept any of it.
  DeleteTree(L"Interface\\" + GuidText(IID__clsLKM260));
  DeleteTree(L"Interface\\" + GuidText(DIID___clsLKM260));
  DeleteTree(ClassKey());
  // On 64-bit Windows the ProgID is one key for both registry views: while
  // the other bitness's class is registered, its clients still need it. Once
  // neither is, it goes from both views, for systems that keep it per view.
  if (OtherBitnessRegistered()) return;
  DeleteTreeIn(KEY_WOW64_32KEY, kProgId);
  DeleteTreeIn(KEY_WOW64_64KEY, kProgId);
}

}  // namespace
}  // namespace OrvaneHID::server

extern "C" HRESULT __stdcall DllRegisterServer() {
  using namespace OrvaneHID::server;
  return Guarded("DllRegisterServer", [] {
    const std::wstring path = ModulePath();
    if (path.empty()) return SELFREG_E_CLASS;
    HRESULT hr = RegisterClassKeys(path);
    if (SUCCEEDED(hr)) hr = RegisterLibrary(path);
    // A partial registration is worse than none.
    if (FAILED(hr)) UnregisterAll();
    return hr;
  });
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
  using namespace OrvaneHID::server;
  return Guarded("DllUnregisterServer", [] {
    UnregisterAll();
    return S_OK;
  });
}
