// The class factory for clsLKM260 and the entry point that hands it out.
// clang-format off
#include <windows.h>
#include <unknwn.h>
// clang-format on

#include <new>

#include "OrvaneHID_h.h"
#include "com_object.h"
#include "module.h"
#include "owners.h"
#include "reader_object.h"

namespace OrvaneHID::server {
namespace {

class ClassFactory final : public CountedObject<IClassFactory> {
 public:
  ClassFactory() : CountedObject(IID_IClassFactory) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<ReaderObject> object;
    const HRESULT hr = ReaderObject::Create(object.Out());
    if (FAILED(hr)) return hr;
    // The new object goes away at once when the interface is refused.
    return object->QueryInterface(iid, out);
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    Lock(lock != FALSE);
    return S_OK;
  }
};

}  // namespace
}  // namespace OrvaneHID::server

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_clsLKM260) return CLASS_E_CLASSNOTAVAILABLE;
  using OrvaneHID::server::ClassFactory;
  OrvaneHID::server::ComPtr<ClassFactory> factory;
  *factory.Out() = new (std::nothrow) ClassFactory();
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(iid, out);
}
