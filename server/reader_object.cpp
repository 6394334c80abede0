// The reader object's COM interfaces.
#include "reader_object.h"

#include <algorithm>

#include "enumerator.h"
#include "module.h"

namespace orvane::server {
namespace {

constexpr DISPID kDataEvent = 1;
constexpr DISPID kClosedEvent = 2;

// One advised sink, as the reader object raises its events to it: through
// IDispatch::Invoke with the event's dispatch ID.
class DispatchSink final : public orvane::ReaderEvents {
 public:
  explicit DispatchSink(IDispatch* sink) : sink_(sink) {}  // adopts a reference
  ~DispatchSink() override { sink_->Release(); }
  DispatchSink(const DispatchSink&) = delete;
  DispatchSink& operator=(const DispatchSink&) = delete;

  void DataEvent(const Text& vstrData) override {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(vstrData.data(), static_cast<UINT>(vstrData.size()));
    if (!arg.bstrVal) return;
    Raise(kDataEvent, arg);
    VariantClear(&arg);
  }

  void ClosedEvent(std::int32_t vlngCode) override {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = vlngCode;
    Raise(kClosedEvent, arg);
  }

 private:
  // What the sink answers is its own business: the event goes on to the
  // other sinks either way.
  void Raise(DISPID id, VARIANT& arg) {
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    // Held through the call: the sink may unadvise itself from inside it.
    IDispatch* const sink = sink_;
    sink->AddRef();
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                 nullptr);
    sink->Release();
  }

  IDispatch* sink_;
};

// The sink's dispatch interface: the event interface itself, or, from hosts
// that implement only that, plain IDispatch.
HRESULT SinkDispatch(IUnknown* sink, IDispatch** out) {
  if (SUCCEEDED(sink->QueryInterface(DIID___clsLKM260, reinterpret_cast<void**>(out)))) return S_OK;
  return sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

template <typename T>
void ReleaseIfSet(T* p) {
  if (p) p->Release();
}

HRESULT TypeInfoOf(ITypeLib* library, REFGUID guid, ITypeInfo** out) {
  return library->GetTypeInfoOfGuid(guid, out);
}

// The virtual-table view of a dual interface's dispatch description.
HRESULT InterfaceView(ITypeInfo* dispatch, ITypeInfo** out) {
  HREFTYPE ref = 0;
  HRESULT hr = dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref);
  if (FAILED(hr)) return hr;
  return dispatch->GetRefTypeInfo(ref, out);
}

}  // namespace

// --- EventConnectionPoint

HRESULT EventConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

EventConnectionPoint::~EventConnectionPoint() {
  for (const Connection& c : connections_) c.sink->Release();
}

ULONG EventConnectionPoint::AddRef() { return owner_.AddRef(); }
ULONG EventConnectionPoint::Release() { return owner_.Release(); }

HRESULT EventConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = DIID___clsLKM260;
  return S_OK;
}

HRESULT EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = &owner_;
  owner_.AddRef();
  return S_OK;
}

HRESULT EventConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  return Guarded([&]() -> HRESULT {
    IDispatch* dispatch = nullptr;
    if (FAILED(SinkDispatch(sink, &dispatch))) return CONNECT_E_CANNOTCONNECT;
    connections_.reserve(connections_.size() + 1);
    const DWORD id = owner_.orvane::clsLKM260::Advise(std::make_shared<DispatchSink>(dispatch));
    if (id == 0) return CONNECT_E_ADVISELIMIT;
    sink->AddRef();
    connections_.push_back(Connection{id, sink});
    *cookie = id;
    return S_OK;
  });
}

HRESULT EventConnectionPoint::Unadvise(DWORD cookie) {
  const auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Connection& c) { return c.cookie == cookie; });
  if (it == connections_.end()) return CONNECT_E_NOCONNECTION;
  IUnknown* const sink = it->sink;
  connections_.erase(it);
  owner_.orvane::clsLKM260::Unadvise(cookie);
  sink->Release();
  return S_OK;
}

HRESULT EventConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded([&]() -> HRESULT {
    std::vector<CONNECTDATA> items;
    for (const Connection& c : connections_) items.push_back(CONNECTDATA{c.sink, c.cookie});
    *out = NewConnectionsEnumerator(items);
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

// --- ReaderObject

HRESULT ReaderObject::Create(ReaderObject** out) {
  *out = nullptr;
  return Guarded([&]() -> HRESULT {
    ITypeLib* library = nullptr;
    HRESULT hr = LoadServerTypeLib(&library);
    if (FAILED(hr)) return hr;
    ITypeInfo *dispatch = nullptr, *vtable = nullptr, *coclass = nullptr;
    hr = TypeInfoOf(library, IID__clsLKM260, &dispatch);
    if (SUCCEEDED(hr)) hr = InterfaceView(dispatch, &vtable);
    if (SUCCEEDED(hr)) hr = TypeInfoOf(library, CLSID_clsLKM260, &coclass);
    library->Release();
    if (SUCCEEDED(hr)) {
      *out = new (std::nothrow) ReaderObject(dispatch, vtable, coclass);
      if (*out) return S_OK;
      hr = E_OUTOFMEMORY;
    }
    ReleaseIfSet(dispatch);
    ReleaseIfSet(vtable);
    ReleaseIfSet(coclass);
    return hr;
  });
}

ReaderObject::ReaderObject(ITypeInfo* dispatchInfo, ITypeInfo* interfaceInfo, ITypeInfo* classInfo)
    : dispatchInfo_(dispatchInfo), interfaceInfo_(interfaceInfo), classInfo_(classInfo) {
  ObjectCreated();
}

ReaderObject::~ReaderObject() {
  dispatchInfo_->Release();
  interfaceInfo_->Release();
  classInfo_->Release();
  ObjectDestroyed();
}

HRESULT ReaderObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__clsLKM260)
    *out = static_cast<_clsLKM260*>(this);
  else if (iid == IID_IConnectionPointContainer)
    *out = static_cast<IConnectionPointContainer*>(this);
  else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
    *out = static_cast<IProvideClassInfo2*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG ReaderObject::AddRef() { return orvane::clsLKM260::AddRef(); }
ULONG ReaderObject::Release() { return orvane::clsLKM260::Release(); }

// --- IDispatch, resolved against the type library.

HRESULT ReaderObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ReaderObject::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  dispatchInfo_->AddRef();
  *out = dispatchInfo_;
  return S_OK;
}

HRESULT ReaderObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return Guarded([&] { return DispGetIDsOfNames(interfaceInfo_, names, count, ids); });
}

HRESULT ReaderObject::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return Guarded([&] {
    return interfaceInfo_->Invoke(static_cast<_clsLKM260*>(this), id, flags, params, result,
                                  exception, argError);
  });
}

// --- _clsLKM260: each member forwards to the reader object.

namespace {

// A getter: the value goes to the out-parameter.
template <typename Out, typename Get>
HRESULT Getter(Out* out, const Get& get) {
  if (!out) return E_POINTER;
  return Guarded([&] {
    *out = get();
    return S_OK;
  });
}

template <typename Call>
HRESULT Action(const Call& call) {
  return Guarded([&] {
    call();
    return S_OK;
  });
}

BSTR ToBstr(const Text& text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

}  // namespace

HRESULT ReaderObject::get_VisibleLightMode(VARIANT_BOOL* pRetVal) {
  return Getter(pRetVal, [&] { return GetVisibleLightMode(); });
}
HRESULT ReaderObject::put_VisibleLightMode(VARIANT_BOOL vblnNewValue) {
  return Action([&] { SetVisibleLightMode(vblnNewValue); });
}
HRESULT ReaderObject::get_AutoDisable(VARIANT_BOOL* pRetVal) {
  return Getter(pRetVal, [&] { return GetAutoDisable(); });
}
HRESULT ReaderObject::put_AutoDisable(VARIANT_BOOL vblnNewValue) {
  return Action([&] { SetAutoDisable(vblnNewValue); });
}
HRESULT ReaderObject::get_State(LONG* pRetVal) {
  return Getter(pRetVal, [&] { return GetState(); });
}
HRESULT ReaderObject::get_ResultCode(LONG* pRetVal) {
  return Getter(pRetVal, [&] { return GetResultCode(); });
}
HRESULT ReaderObject::get_LastRead(BSTR* pRetVal) {
  if (!pRetVal) return E_POINTER;
  *pRetVal = nullptr;
  return Guarded([&] {
    // Allocated before the read empties the text, so a failure loses nothing.
    Text text = GetLastRead();
    *pRetVal = ToBstr(text);
    return S_OK;
  });
}
HRESULT ReaderObject::get_DeviceEnabled(VARIANT_BOOL* pRetVal) {
  return Getter(pRetVal, [&] { return GetDeviceEnabled(); });
}
HRESULT ReaderObject::put_DeviceEnabled(VARIANT_BOOL vblnNewValue) {
  return Action([&] { SetDeviceEnabled(vblnNewValue); });
}
HRESULT ReaderObject::OpenDevice(LONG* pRetVal) {
  return Getter(pRetVal, [&] { return orvane::clsLKM260::OpenDevice(); });
}
HRESULT ReaderObject::CloseDevice(LONG* pRetVal) {
  return Getter(pRetVal, [&] { return orvane::clsLKM260::CloseDevice(); });
}
HRESULT ReaderObject::ClearInput(LONG* pRetVal) {
  return Getter(pRetVal, [&] { return orvane::clsLKM260::ClearInput(); });
}
HRESULT ReaderObject::LastReadSuccess(VARIANT_BOOL vblnSuccess, LONG* pRetVal) {
  return Getter(pRetVal, [&] { return orvane::clsLKM260::LastReadSuccess(vblnSuccess); });
}

// --- IConnectionPointContainer

HRESULT ReaderObject::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded([&] {
    *out = NewConnectionPointsEnumerator({&events_});
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT ReaderObject::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID___clsLKM260) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *out = &events_;
  return S_OK;
}

// --- IProvideClassInfo2

HRESULT ReaderObject::GetClassInfo(ITypeInfo** out) {
  if (!out) return E_POINTER;
  classInfo_->AddRef();
  *out = classInfo_;
  return S_OK;
}

HRESULT ReaderObject::GetGUID(DWORD kind, GUID* out) {
  if (!out) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *out = GUID_NULL;
    return E_INVALIDARG;
  }
  *out = DIID___clsLKM260;
  return S_OK;
}

}  // namespace orvane::server
