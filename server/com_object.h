// The IUnknown of the server's small objects, which each implement one
// interface besides IUnknown: the class factory, the enumerators and the
// connection point.
#pragma once

// clang-format off
#include <windows.h>
#include <unknwn.h>
// clang-format on

#include <atomic>

#include "module.h"

namespace OrvaneHID::server {

// QueryInterface for an object whose only interfaces are IUnknown and
// `Interface` (identified by `iid`).
template <typename Interface>
HRESULT QueryOne(Interface* self, const IID& iid, REFIID asked, void** out) {
  if (!out) return E_POINTER;
  if (asked == IID_IUnknown || asked == iid) {
    *out = self;
    self->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// A reference-counted object of the server with one interface. It is created
// with one reference, deleted with its last, and counted among the server's
// live objects meanwhile. The count is atomic: a client may hand a raw
// pointer to another thread, whose AddRef and Release race with its own.
template <typename Interface>
class CountedObject : public Interface {
 public:
  explicit CountedObject(const IID& iid) : iid_(iid) { ObjectCreated(); }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** out) override {
    return QueryOne<Interface>(this, iid_, asked, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CountedObject() { ObjectDestroyed(); }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace OrvaneHID::server
