// The COM face of the reader object: the dual interface _clsLKM260 (through
// its virtual table and through IDispatch, driven by the type library), the
// connection point for the event interface __clsLKM260, and the class
// information that scripting hosts use to find that interface.
//
// It is the reader object itself, so it has exactly one reference count: the
// reader's, which the poll timer also holds while polling is armed.
#pragma once

// clang-format off
#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>
// clang-format on

#include <memory>
#include <vector>

#include "OrvaneHID_h.h"
#include "owners.h"
#include "reader/clsLKM260.h"

namespace OrvaneHID::server {

class ReaderObject;

// The object's one connection point, for __clsLKM260. It lives inside the
// reader object and shares its lifetime.
class EventConnectionPoint final : public IConnectionPoint {
 public:
  explicit EventConnectionPoint(ReaderObject& owner) : owner_(owner) {}
  EventConnectionPoint(const EventConnectionPoint&) = delete;
  EventConnectionPoint& operator=(const EventConnectionPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

 private:
  struct Connection {
    DWORD cookie;
    ComPtr<IUnknown> sink;  // as the client passed it, for EnumConnections
  };
  ReaderObject& owner_;
  std::vector<Connection> connections_;
};

class ReaderObject final : public OrvaneHID::clsLKM260,
                           public _clsLKM260,
                           public IConnectionPointContainer,
                           public IProvideClassInfo2 {
 public:
  // A new object with one reference, or a failure (its type information
  // could not be loaded from the server's type library).
  static HRESULT Create(ReaderObject** out);

  // IUnknown, shared by every interface of the object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDispatch.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

  // _clsLKM260.
  HRESULT STDMETHODCALLTYPE get_VisibleLightMode(VARIANT_BOOL* pRetVal) override;
  HRESULT STDMETHODCALLTYPE put_VisibleLightMode(VARIANT_BOOL vblnNewValue) override;
  HRESULT STDMETHODCALLTYPE get_AutoDisable(VARIANT_BOOL* pRetVal) override;
  HRESULT STDMETHODCALLTYPE put_AutoDisable(VARIANT_BOOL vblnNewValue) override;
  HRESULT STDMETHODCALLTYPE get_State(LONG* pRetVal) override;
  HRESULT STDMETHODCALLTYPE get_ResultCode(LONG* pRetVal) override;
  HRESULT STDMETHODCALLTYPE get_LastRead(BSTR* pRetVal) override;
  HRESULT STDMETHODCALLTYPE get_DeviceEnabled(VARIANT_BOOL* pRetVal) override;
  HRESULT STDMETHODCALLTYPE put_DeviceEnabled(VARIANT_BOOL vblnNewValue) override;
  HRESULT STDMETHODCALLTYPE OpenDevice(LONG* pRetVal) override;
  HRESULT STDMETHODCALLTYPE CloseDevice(LONG* pRetVal) override;
  HRESULT STDMETHODCALLTYPE ClearInput(LONG* pRetVal) override;
  HRESULT STDMETHODCALLTYPE LastReadSuccess(VARIANT_BOOL vblnSuccess, LONG* pRetVal) override;

  // IConnectionPointContainer.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** out) override;

  // IProvideClassInfo2.
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** out) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* out) override;

  // The object belongs to the thread that created it, whose connection and
  // poll timer it drives. A raw pointer handed to another thread reaches it
  // without a proxy; such a call would work on that thread's connection, so
  // every member but IUnknown's answers it with RPC_E_WRONG_THREAD. A last
  // Release there leaves the object to its own thread (clsLKM260::Release).
  bool OnOwnThread() const { return GetCurrentThreadId() == thread_; }

 private:
  ReaderObject(ComPtr<ITypeInfo> dispatchInfo, ComPtr<ITypeInfo> interfaceInfo,
               ComPtr<ITypeInfo> classInfo, UINT mostArguments);
  ~ReaderObject() override;

  // The dispatch view of the dual interface (what GetTypeInfo hands out), its
  // virtual-table view (what names and calls are resolved against) and the
  // class.
  ComPtr<ITypeInfo> dispatchInfo_;
  ComPtr<ITypeInfo> interfaceInfo_;
  ComPtr<ITypeInfo> classInfo_;
  // The most arguments any member takes; Invoke refuses more.
  UINT mostArguments_;
  EventConnectionPoint events_{*this};
  const DWORD thread_ = GetCurrentThreadId();
};

}  // namespace OrvaneHID::server
