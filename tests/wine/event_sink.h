// A client's event sink for __clsLKM260: records each event it receives and
// can run a callback from inside each event, as an event handler would.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <functional>
#include <string>
#include <vector>

#include "OrvaneHID_h.h"

namespace wine_test {

class EventSink final : public IDispatch {
 public:
  std::vector<std::wstring> data;
  std::vector<LONG> closed;
  std::function<void(const std::wstring&)> onData;
  std::function<void(LONG)> onClosed;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID___clsLKM260) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Lives on the test's stack; the count only shows that the server let go.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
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
      const std::wstring text(arg.bstrVal, SysStringLen(arg.bstrVal));
      data.push_back(text);
      if (onData) onData(text);
      return S_OK;
    }
    if (id == 2 && arg.vt == VT_I4) {
      closed.push_back(arg.lVal);
      if (onClosed) onClosed(arg.lVal);
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  ULONG refs = 0;
};

}  // namespace wine_test
