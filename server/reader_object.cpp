// The reader object's COM interfaces.
#include "reader_object.h"

#include <algorithm>
#include <utility>

#include "allocation.h"
#include "com_object.h"
#include "enumerator.h"
#include "module.h"

namespace OrvaneHID::server {
namespace {

// The dispatch IDs by which a sink tells the two events apart in its Invoke.
constexpr DISPID kDataEvent = 1;
constexpr DISPID kClosedEvent = 2;

// One advised sink, as the reader object raises its events to it: through
// IDispatch::Invoke with the event's dispatch ID.
class DispatchSink final : public OrvaneHID::ReaderEvents {
 public:
  explicit DispatchSink(ComPtr<IDispatch> sink) : sink_(std::move(sink)) {}

  void DataEvent(const Text& vstrData) override {
    // `text` owns the string and frees it after Raise has returned. The VARIANT merely borrows it,
    // which is why it is not cleared here; clearing it as well would free the string twice.
    const UniqueBstr text(AllocateBstr(vstrData.data(), static_cast<UINT>(vstrData.size())));
    // When memory runs out, this sink goes without the event.
    if (!text.Get()) return;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = text.Get();
    Raise(kDataEvent, arg);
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
    // One positional argument and no named ones.
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    // Held through the call: the sink may unadvise itself from inside it.
    const ComPtr<IDispatch> sink = sink_;
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                 nullptr);
  }

  ComPtr<IDispatch> sink_;
};

// The sink's dispatch interface: the event interface itself, or, from hosts
// that implement only that, plain IDispatch.
HRESULT SinkDispatch(IUnknown* sink, IDispatch** out) {
  // Raise needs nothing but IDispatch::Invoke, and a dispatch interface's pointer is an IDispatch
  // pointer, so either answer will do.
  if (SUCCEEDED(sink->QueryInterface(DIID___clsLKM260, reinterpret_cast<void**>(out)))) return S_OK;
  return sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT TypeInfoOf(ITypeLib* library, REFGUID guid, ITypeInfo** out) {
  return library->GetTypeInfoOfGuid(guid, out);
}

// The virtual-table view of a dual interface's dispatch description.
HRESULT InterfaceView(ITypeInfo* dispatch, ITypeInfo** out) {
  HREFTYPE ref = 0;
  // Index -1 asks the dispatch description of a dual interface for a handle to its virtual-table
  // counterpart, which GetRefTypeInfo then turns into a type description.
  HRESULT hr = dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref);
  if (FAILED(hr)) return hr;
  return dispatch->GetRefTypeInfo(ref, out);
}

// The most arguments a caller passes to any member of the interface (its
// return value is no argument): what Invoke lets through to the type library.
HRESULT MostArguments(ITypeInfo* info, UINT* most) {
  *most = 0;
  TYPEATTR* attributes = nullptr;
  HRESULT hr = info->GetTypeAttr(&attributes);
  if (FAILED(hr)) return hr;
  const UINT functions = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  for (UINT i = 0; i < functions && SUCCEEDED(hr); ++i) {
    FUNCDESC* function = nullptr;
    hr = info->GetFuncDesc(i, &function);
    if (FAILED(hr)) break;
    UINT arguments = 0;
    for (SHORT p = 0; p < function->cParams; ++p)
      if (!(function->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL)) ++arguments;
    *most = std::max(*most, arguments);
    info->ReleaseFuncDesc(function);
  }
  return hr;
}

}  // namespace

// --- EventConnectionPoint

// Counted with the reader object it lives in.
HRESULT EventConnectionPoint::QueryInterface(REFIID iid, void** out) {
  return QueryOne<IConnectionPoint>(this, IID_IConnectionPoint, iid, out);
}

// The connection point is a member of the reader object, so a client that holds just this
// interface must keep the whole reader alive. A count of its own would let the reader go and leave
// the client's pointer dangling.
ULONG EventConnectionPoint::AddRef() { return owner_.AddRef(); }
ULONG EventConnectionPoint::Release() { return owner_.Release(); }

HRESULT EventConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!owner_.OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!iid) return E_POINTER;
  *iid = DIID___clsLKM260;
  return S_OK;
}

HRESULT EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!owner_.OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = &owner_;
  owner_.AddRef();
  return S_OK;
}

HRESULT EventConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!owner_.OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  return Guarded("Advise", [&]() -> HRESULT {
    ComPtr<IDispatch> dispatch;
    if (FAILED(SinkDispatch(sink, dispatch.Out()))) return CONNECT_E_CANNOTCONNECT;
    connections_.reserve(connections_.size() + 1);
    // `dispatch` keeps its reference until the sink object exists.
    const DWORD id =
        owner_.OrvaneHID::clsLKM260::Advise(std::make_shared<DispatchSink>(std::move(dispatch)));
    if (id == 0) return CONNECT_E_ADVISELIMIT;
    connections_.push_back(Connection{id, ComPtr<IUnknown>::Share(sink)});
    *cookie = id;
    return S_OK;
  });
}

HRESULT EventConnectionPoint::Unadvise(DWORD cookie) {
  if (!owner_.OnOwnThread()) return RPC_E_WRONG_THREAD;
  const auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Connection& c) { return c.cookie == cookie; });
  if (it == connections_.end()) return CONNECT_E_NOCONNECTION;
  // The client's reference goes last, after the reader has let go of the sink.
  const ComPtr<IUnknown> sink = std::move(it->sink);
  connections_.erase(it);
  owner_.OrvaneHID::clsLKM260::Unadvise(cookie);
  return S_OK;
}

HRESULT EventConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!owner_.OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded("EnumConnections", [&]() -> HRESULT {
    std::vector<CONNECTDATA> items;
    for (const Connection& c : connections_) items.push_back(CONNECTDATA{c.sink.Get(), c.cookie});
    *out = NewConnectionsEnumerator(items);
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

// --- ReaderObject

HRESULT ReaderObject::Create(ReaderObject** out) {
  *out = nullptr;
  return Guarded("CreateInstance", [&]() -> HRESULT {
    ComPtr<ITypeLib> library;
    HRESULT hr = LoadServerTypeLib(library.Out());
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> dispatch, vtable, coclass;
    hr = TypeInfoOf(library.Get(), IID__clsLKM260, dispatch.Out());
    if (SUCCEEDED(hr)) hr = InterfaceView(dispatch.Get(), vtable.Out());
    if (SUCCEEDED(hr)) hr = TypeInfoOf(library.Get(), CLSID_clsLKM260, coclass.Out());
    UINT most = 0;
    if (SUCCEEDED(hr)) hr = MostArguments(vtable.Get(), &most);
    if (FAILED(hr)) return hr;
    *out = new (std::nothrow)
        ReaderObject(std::move(dispatch), std::move(vtable), std::move(coclass), most);
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

ReaderObject::ReaderObject(ComPtr<ITypeInfo> dispatchInfo, ComPtr<ITypeInfo> interfaceInfo,
                           ComPtr<ITypeInfo> classInfo, UINT mostArguments)
    : dispatchInfo_(std::move(dispatchInfo)),
      interfaceInfo_(std::move(interfaceInfo)),
      classInfo_(std::move(classInfo)),
      mostArguments_(mostArguments) {
  ObjectCreated();
}

ReaderObject::~ReaderObject() { ObjectDestroyed(); }

HRESULT ReaderObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown must yield the same pointer on every request, since COM clients compare it to tell
  // objects apart. The casts matter because each base interface has its own virtual table within
  // the object.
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

ULONG ReaderObject::AddRef() { return OrvaneHID::clsLKM260::AddRef(); }
ULONG ReaderObject::Release() { return OrvaneHID::clsLKM260::Release(); }

// --- IDispatch, resolved against the type library.

HRESULT ReaderObject::GetTypeInfoCount(UINT* count) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ReaderObject::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *out = dispatchInfo_.Copy();
  return S_OK;
}

// The type library's dispatch reads the arrays without looking: a null one
// would fault inside it.
HRESULT ReaderObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  if (std::find(names, names + count, nullptr) != names + count) return E_POINTER;
  return Guarded("GetIDsOfNames",
                 [&] { return DispGetIDsOfNames(interfaceInfo_.Get(), names, count, ids); });
}

HRESULT ReaderObject::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!params || (params->cArgs > 0 && !params->rgvarg) ||
      (params->cNamedArgs > 0 && !params->rgdispidNamedArgs))
    return E_INVALIDARG;
  // The type library reads as many arguments as the count says before it
  // compares it with the member's: an absurd count faulted in there.
  if (params->cArgs > mostArguments_ || params->cNamedArgs > mostArguments_)
    return DISP_E_BADPARAMCOUNT;
  return Guarded("Invoke", [&] {
    return interfaceInfo_->Invoke(static_cast<_clsLKM260*>(this), id, flags, params, result,
                                  exception, argError);
  });
}

// --- _clsLKM260: each member forwards to the reader object.

namespace {

// A getter: the value goes to the out-parameter.
template <typename Out, typename Get>
HRESULT Getter(const ReaderObject& self, const char* member, Out* out, const Get& get) {
  if (!self.OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  return Guarded(member, [&] {
    *out = get();
    return S_OK;
  });
}

template <typename Call>
HRESULT Action(const ReaderObject& self, const char* member, const Call& call) {
  if (!self.OnOwnThread()) return RPC_E_WRONG_THREAD;
  return Guarded(member, [&] {
    call();
    return S_OK;
  });
}

UniqueBstr ToBstr(const Text& text) {
  // The length is passed along, so the text is copied whole even if it contains null characters.
  UniqueBstr b(AllocateBstr(text.data(), static_cast<UINT>(text.size())));
  // Guarded turns this into E_OUTOFMEMORY for the client.
  if (!b.Get()) throw std::bad_alloc();
  return b;
}

}  // namespace

HRESULT ReaderObject::get_VisibleLightMode(VARIANT_BOOL* pRetVal) {
  return Getter(*this, "get_VisibleLightMode", pRetVal, [&] { return GetVisibleLightMode(); });
}
HRESULT ReaderObject::put_VisibleLightMode(VARIANT_BOOL vblnNewValue) {
  return Action(*this, "put_VisibleLightMode", [&] { SetVisibleLightMode(vblnNewValue); });
}
HRESULT ReaderObject::get_AutoDisable(VARIANT_BOOL* pRetVal) {
  return Getter(*this, "get_AutoDisable", pRetVal, [&] { return GetAutoDisable(); });
}
HRESULT ReaderObject::put_AutoDisable(VARIANT_BOOL vblnNewValue) {
  return Action(*this, "put_AutoDisable", [&] { SetAutoDisable(vblnNewValue); });
}
HRESULT ReaderObject::get_State(LONG* pRetVal) {
  return Getter(*this, "get_State", pRetVal, [&] { return GetState(); });
}
HRESULT ReaderObject::get_ResultCode(LONG* pRetVal) {
  return Getter(*this, "get_ResultCode", pRetVal, [&] { return GetResultCode(); });
}
HRESULT ReaderObject::get_LastRead(BSTR* pRetVal) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!pRetVal) return E_POINTER;
  *pRetVal = nullptr;
  return Guarded("get_LastRead", [&] {
    // Allocated before the read empties the text, so a failure loses nothing.
    UniqueBstr text = ToBstr(PendingLastRead());
    GetLastRead();
    *pRetVal = text.Detach();
    return S_OK;
  });
}
HRESULT ReaderObject::get_DeviceEnabled(VARIANT_BOOL* pRetVal) {
  return Getter(*this, "get_DeviceEnabled", pRetVal, [&] { return GetDeviceEnabled(); });
}
HRESULT ReaderObject::put_DeviceEnabled(VARIANT_BOOL vblnNewValue) {
  return Action(*this, "put_DeviceEnabled", [&] { SetDeviceEnabled(vblnNewValue); });
}
HRESULT ReaderObject::OpenDevice(LONG* pRetVal) {
  return Getter(*this, "OpenDevice", pRetVal, [&] { return OrvaneHID::clsLKM260::OpenDevice(); });
}
HRESULT ReaderObject::CloseDevice(LONG* pRetVal) {
  return Getter(*this, "CloseDevice", pRetVal, [&] { return OrvaneHID::clsLKM260::CloseDevice(); });
}
HRESULT ReaderObject::ClearInput(LONG* pRetVal) {
  return Getter(*this, "ClearInput", pRetVal, [&] { return OrvaneHID::clsLKM260::ClearInput(); });
}
HRESULT ReaderObject::LastReadSuccess(VARIANT_BOOL vblnSuccess, LONG* pRetVal) {
  return Getter(*this, "LastReadSuccess", pRetVal,
                [&] { return OrvaneHID::clsLKM260::LastReadSuccess(vblnSuccess); });
}

// --- IConnectionPointContainer

HRESULT ReaderObject::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded("EnumConnectionPoints", [&] {
    *out = NewConnectionPointsEnumerator({&events_});
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT ReaderObject::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID___clsLKM260) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *out = &events_;
  return S_OK;
}

// --- IProvideClassInfo2

HRESULT ReaderObject::GetClassInfo(ITypeInfo** out) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  *out = classInfo_.Copy();
  return S_OK;
}

HRESULT ReaderObject::GetGUID(DWORD kind, GUID* out) {
  if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
  if (!out) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *out = GUID_NULL;
    return E_INVALIDARG;
  }
  *out = DIID___clsLKM260;
  return S_OK;
}

}  // namespace OrvaneHID::server
