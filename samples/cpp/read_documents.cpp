// A C++ client: creates the reader object by its programmatic identifier,
// connects an event sink, enables the reader with AutoDisable (one document at
// a time) and pumps the thread's message loop, answering every document with a
// good read and enabling the reader again, until the reader is unplugged or a
// minute has passed. The object is used on this thread only.
//
// (Left unformatted: the commands stay whole, and windows.h comes first.)
// clang-format off
// OrvaneHID_h.h and OrvaneHID_i.c are in the package's include\ folder. Build the
// sample for the bitness of the DLL you registered, in the package's folder:
//   MSVC (x86 or x64 Native Tools Command Prompt):
//     cl /EHsc /I include samples\cpp\read_documents.cpp include\OrvaneHID_i.c ole32.lib oleaut32.lib uuid.lib user32.lib
//   MinGW-w64 (i686-w64-mingw32-g++ for 32-bit, x86_64-w64-mingw32-g++ for 64-bit):
//     g++ -static -I include -o read_documents.exe samples/cpp/read_documents.cpp include/OrvaneHID_i.c -lole32 -loleaut32 -luuid -luser32
#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>
// clang-format on

#include <cstdio>
#include <cwchar>

#include "OrvaneHID_h.h"

namespace {

bool g_closed = false;

// Posted to this thread by the DataEvent handler: the reader is enabled again
// once the handler has returned. AutoDisable disables it after the handler, so
// an enable from inside it would be refused (106) and then undone.
constexpr UINT kEnableAgain = WM_APP + 1;

// Receives DataEvent (1) and ClosedEvent (2) through IDispatch::Invoke.
class Events final : public IDispatch {
 public:
  explicit Events(_clsLKM260* reader) : reader_(reader) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID___clsLKM260) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives in main
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    const VARIANT& arg = params->rgvarg[0];
    if (id == 1 && arg.vt == VT_BSTR) {
      std::wprintf(L"Read: %ls\n", arg.bstrVal);
      LONG result = 0;
      reader_->LastReadSuccess(VARIANT_TRUE, &result);  // green light, one beep
      PostThreadMessageW(GetCurrentThreadId(), kEnableAgain, 0, 0);
    } else if (id == 2 && arg.vt == VT_I4) {
      std::wprintf(L"The reader was unplugged (%ld).\n", static_cast<long>(arg.lVal));
      g_closed = true;
    }
    return S_OK;
  }

 private:
  _clsLKM260* reader_;
};

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int exitCode = 1;
  CLSID clsid;
  _clsLKM260* reader = nullptr;
  if (SUCCEEDED(CLSIDFromProgID(L"OrvaneHID.clsLKM260", &clsid)) &&
      SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__clsLKM260,
                                 reinterpret_cast<void**>(&reader)))) {
    Events events(reader);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    reader->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (container && SUCCEEDED(container->FindConnectionPoint(DIID___clsLKM260, &point)))
      point->Advise(&events, &cookie);

    LONG result = 0;
    reader->OpenDevice(&result);
    if (result == 0) {
      reader->put_AutoDisable(VARIANT_TRUE);
      reader->put_DeviceEnabled(VARIANT_TRUE);
      std::printf("Scan a document...\n");
      // The events arrive from inside this loop.
      const ULONGLONG end = GetTickCount64() + 60000;
      MSG msg;
      while (!g_closed && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.hwnd == nullptr && msg.message == kEnableAgain) {
            LONG state = 1;
            if (SUCCEEDED(reader->get_State(&state)) && state == 0)
              reader->put_DeviceEnabled(VARIANT_TRUE);
            continue;
          }
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      }
      // Always closed before the release below: an open reader object stays
      // alive, polled, and keeps the reader until CloseDevice.
      reader->CloseDevice(&result);
      exitCode = 0;
    } else {
      std::printf(result == 109 ? "No reader attached.\n" : "Open failed: %ld\n",
                  static_cast<long>(result));
    }
    if (point) {
      point->Unadvise(cookie);
      point->Release();
    }
    if (container) container->Release();
    reader->Release();
  }
  CoUninitialize();
  return exitCode;
}
