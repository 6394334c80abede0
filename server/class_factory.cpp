// The class factory for clsLKM260 and the entry point that hands it out.
// clang-format off
#include <windows.h>
#include <unknwn.h>
// clang-format on

#include <new>

#include "OrvaneHID_h.h"
#include "module.h"
#include "reader_object.h"

namespace orvane::server {
namespace {

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() { ObjectCreated(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ReaderObject* object = nullptr;
    HRESULT hr = ReaderObject::Create(&object);
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(iid, out);
    object->Release();  // the new object goes away at once when the interface is refused
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    Lock(lock != FALSE);
    return S_OK;
  }

 private:
  ~ClassFactory() { ObjectDestroyed(); }
  ULONG refs_ = 1;
};

}  // namespace
}  // namespace orvane::server

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_clsLKM260) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) orvane::server::ClassFactory();
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}
