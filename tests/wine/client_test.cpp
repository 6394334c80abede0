// A C++ client of the registered server with no reader attached: early bound
// through the virtual table, late bound through IDispatch by name, the event
// connection point, the class information and the unload accounting.
#include <gtest/gtest.h>
#include <ocidl.h>
#include <olectl.h>

#include <functional>
#include <string>

#include "OrvaneHID_h.h"
#include "event_sink.h"
#include "wine_test_support.h"

namespace {

using wine_test::Bstr;
using wine_test::Com;
using wine_test::LateBound;

// The server registered for the whole run, as an installer leaves it.
class RegisteredServer : public testing::Environment {
 public:
  // The second argument selects unregistering: false registers the server here, and true removes
  // it again in TearDown. An exit code of 0 means success.
  void SetUp() override { ASSERT_EQ(0, wine_test::Regsvr32(wine_test::ServerPath(), false)); }
  void TearDown() override { wine_test::Regsvr32(wine_test::ServerPath(), true); }
};
// The initializer runs before main, so the environment is in place when the tests start.
// googletest takes ownership of the object, which must therefore not be deleted here.
const auto* const g_registered = testing::AddGlobalTestEnvironment(new RegisteredServer);

// Gives each test a fresh reader object in its own COM apartment. The class is looked up by its
// ProgID, so every test also depends on the registry entries that registration wrote.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, apartment_.Result());
    CLSID clsid = {};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"OrvaneHID.clsLKM260", &clsid));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__clsLKM260,
                                     reader_.OutVoid()));
  }

  LONG ResultCode() {
    // Starts at a value no test expects, so a getter that fails to write cannot pass for result 0.
    LONG code = -1;
    EXPECT_EQ(S_OK, reader_->get_ResultCode(&code));
    return code;
  }

  // Declared before reader_ because members are destroyed in reverse order: the object has to be
  // released before its apartment is left.
  wine_test::Apartment apartment_;
  Com<_clsLKM260> reader_;
};

TEST_F(ClientTest, NewObjectReportsClosedAndEmpty) {
  LONG state = 0;
  // Each variable starts at something other than the expected answer, so a getter that returns
  // S_OK without writing is noticed.
  VARIANT_BOOL enabled = 1, autoDisable = 1, visible = 1;
  Bstr lastRead;
  EXPECT_EQ(S_OK, reader_->get_State(&state));
  EXPECT_EQ(1, state);
  EXPECT_EQ(0, ResultCode());
  EXPECT_EQ(S_OK, reader_->get_DeviceEnabled(&enabled));
  EXPECT_EQ(S_OK, reader_->get_AutoDisable(&autoDisable));
  EXPECT_EQ(S_OK, reader_->get_VisibleLightMode(&visible));
  EXPECT_EQ(VARIANT_FALSE, enabled);
  EXPECT_EQ(VARIANT_FALSE, autoDisable);
  EXPECT_EQ(VARIANT_FALSE, visible);
  EXPECT_EQ(S_OK, reader_->get_LastRead(lastRead.Out()));
  ASSERT_NE(nullptr, lastRead.Get()) << "an empty text, not a null string";
  EXPECT_EQ(L"", lastRead.Text());
}

TEST_F(ClientTest, OpenWithoutReaderIsNoExistAndStaysClosed) {
  LONG result = 0, state = 0;
  // The call itself succeeds with S_OK. The failure to find a reader is reported by the out value
  // and again by ResultCode, both 109.
  ASSERT_EQ(S_OK, reader_->OpenDevice(&result));
  EXPECT_EQ(109, result);
  EXPECT_EQ(109, ResultCode());
  EXPECT_EQ(S_OK, reader_->get_State(&state));
  EXPECT_EQ(1, state);
}

// Every member that needs an open object refuses with 106 and keeps nothing;
// CloseDevice on a closed object still answers 0.
TEST_F(ClientTest, ClosedObjectRefusesThroughTheVirtualTable) {
  // Each row wraps one member in a common signature so that a single loop can check them all.
  // CloseDevice stands last and must replace the 106 left by the rows before it with 0.
  const struct {
    const char* what;
    std::function<HRESULT(_clsLKM260*, LONG*)> call;
    LONG expected;
  } cases[] = {
      {"DeviceEnabled = True", [](_clsLKM260* r, LONG*) { return r->put_DeviceEnabled(-1); }, 106},
      {"AutoDisable = True", [](_clsLKM260* r, LONG*) { return r->put_AutoDisable(-1); }, 106},
      {"VisibleLightMode = True", [](_clsLKM260* r, LONG*) { return r->put_VisibleLightMode(-1); },
       106},
      {"ClearInput", [](_clsLKM260* r, LONG* out) { return r->ClearInput(out); }, 106},
      {"LastReadSuccess True", [](_clsLKM260* r, LONG* out) { return r->LastReadSuccess(-1, out); },
       106},
      {"LastReadSuccess False", [](_clsLKM260* r, LONG* out) { return r->LastReadSuccess(0, out); },
       106},
      {"CloseDevice", [](_clsLKM260* r, LONG* out) { return r->CloseDevice(out); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The property setters have no out value and leave this variable alone, so it is loaded with
    // the expected result. For those rows the ResultCode check is the one that counts.
    LONG returned = c.expected;
    EXPECT_EQ(S_OK, c.call(reader_.Get(), &returned));
    EXPECT_EQ(c.expected, returned);
    EXPECT_EQ(c.expected, ResultCode());
  }
  VARIANT_BOOL value = 1;
  EXPECT_EQ(S_OK, reader_->get_AutoDisable(&value));
  EXPECT_EQ(VARIANT_FALSE, value) << "the refused value is dropped";
  EXPECT_EQ(S_OK, reader_->get_VisibleLightMode(&value));
  EXPECT_EQ(VARIANT_FALSE, value);
  EXPECT_EQ(S_OK, reader_->get_DeviceEnabled(&value));
  EXPECT_EQ(VARIANT_FALSE, value);
}

TEST_F(ClientTest, NullOutParameterIsAnErrorNotACrash) {
  EXPECT_EQ(E_POINTER, reader_->get_State(nullptr));
  EXPECT_EQ(E_POINTER, reader_->get_LastRead(nullptr));
  EXPECT_EQ(E_POINTER, reader_->OpenDevice(nullptr));
  // An OpenDevice that had gone ahead would have left 109 here, so 0 shows that the pointer is
  // checked before any work is done.
  EXPECT_EQ(0, ResultCode()) << "nothing ran";
}

// --- Late binding by name.

LONG LongOf(const VARIANT& v) {
  VARIANT converted;
  VariantInit(&converted);
  // Lets a test compare a number whatever integer type the server chose. A value that cannot be
  // converted gives -12345, which no test expects.
  if (FAILED(VariantChangeType(&converted, const_cast<VARIANT*>(&v), 0, VT_I4))) return -12345;
  return converted.lVal;
}

TEST_F(ClientTest, LateBoundByNameGivesTheSameAnswers) {
  const LateBound late(reader_.Get());
  VARIANT v;
  ASSERT_EQ(S_OK, late.Get(L"State", &v));
  EXPECT_EQ(1, LongOf(v));
  ASSERT_EQ(S_OK, late.Method(L"OpenDevice", &v));
  // The type is checked directly here because LongOf would accept anything convertible. OpenDevice
  // must return a true VT_I4.
  EXPECT_EQ(VT_I4, v.vt);
  EXPECT_EQ(109, v.lVal);
  ASSERT_EQ(S_OK, late.Get(L"ResultCode", &v));
  EXPECT_EQ(109, LongOf(v));

  // Names are not case sensitive, as scripts expect.
  for (const wchar_t* name : {L"DeviceEnabled", L"autodisable", L"VISIBLELIGHTMODE"}) {
    SCOPED_TRACE(name);
    // Assigning to a closed object is not a dispatch error: Put returns S_OK, and the refusal
    // shows only in ResultCode as 106 and in the property still reading false.
    EXPECT_EQ(S_OK, late.Put(name, wine_test::BoolArg(true)));
    ASSERT_EQ(S_OK, late.Get(L"ResultCode", &v));
    EXPECT_EQ(106, LongOf(v));
    ASSERT_EQ(S_OK, late.Get(name, &v));
    EXPECT_EQ(VT_BOOL, v.vt);
    EXPECT_EQ(VARIANT_FALSE, v.boolVal);
  }
  ASSERT_EQ(S_OK, late.Method(L"ClearInput", &v));
  EXPECT_EQ(106, LongOf(v));
  VARIANT arg = wine_test::BoolArg(true);
  ASSERT_EQ(S_OK, late.Method(L"LastReadSuccess", &v, &arg, 1));
  EXPECT_EQ(106, LongOf(v));
  ASSERT_EQ(S_OK, late.Method(L"CloseDevice", &v));
  EXPECT_EQ(0, LongOf(v));
  ASSERT_EQ(S_OK, late.Get(L"LastRead", &v));
  EXPECT_EQ(VT_BSTR, v.vt);
  EXPECT_EQ(0u, SysStringLen(v.bstrVal));
  // The same variant is reused above without clearing, because the earlier results are numbers and
  // booleans that own nothing. The string from LastRead does own memory and has to be freed.
  VariantClear(&v);
}

// By the fixed dispatch IDs alone, as clients that cached them call.
TEST_F(ClientTest, InvokeByDispatchIdWithoutNames) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT v;
  VariantInit(&v);
  // These IDs are State, OpenDevice and ResultCode, as listed in
  // NamesResolveToTheFixedDispatchIds. Opening between the two reads gives ResultCode something to
  // report, 109.
  ASSERT_EQ(S_OK, reader_->Invoke(0x68030003, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                                  nullptr));
  EXPECT_EQ(1, LongOf(v));
  ASSERT_EQ(S_OK,
            reader_->Invoke(0x6003000C, IID_NULL, 0, DISPATCH_METHOD, &none, &v, nullptr, nullptr));
  EXPECT_EQ(109, LongOf(v));
  ASSERT_EQ(S_OK, reader_->Invoke(0x68030002, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                                  nullptr));
  EXPECT_EQ(109, LongOf(v));
  // IDispatch reserves this interface argument, which must be IID_NULL. Any other value is
  // refused, even with a valid member ID.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
            reader_->Invoke(0x68030003, IID__clsLKM260, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                            nullptr));
}

// Null arrays from a careless client are refused before the type library
// reads them; nothing runs.
TEST_F(ClientTest, NullArraysAreErrorsNotCrashes) {
  LPOLESTR name = const_cast<LPOLESTR>(L"State");
  DISPID id = 0;
  EXPECT_EQ(E_POINTER, reader_->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id));
  EXPECT_EQ(E_POINTER, reader_->GetIDsOfNames(IID_NULL, nullptr, 0, 0, &id));
  EXPECT_EQ(E_POINTER, reader_->GetIDsOfNames(IID_NULL, &name, 1, 0, nullptr));
  LPOLESTR none = nullptr;
  EXPECT_EQ(E_POINTER, reader_->GetIDsOfNames(IID_NULL, &none, 1, 0, &id)) << "a null name";
  EXPECT_EQ(E_INVALIDARG, reader_->GetIDsOfNames(IID_NULL, &name, 0, 0, &id)) << "no name";

  VARIANT v;
  VariantInit(&v);
  DISPPARAMS noArgs = {nullptr, nullptr, 3, 0};
  EXPECT_EQ(E_INVALIDARG, reader_->Invoke(0x6003000F, IID_NULL, 0, DISPATCH_METHOD, &noArgs, &v,
                                          nullptr, nullptr));
  VARIANT arg = wine_test::BoolArg(true);
  DISPPARAMS noNames = {&arg, nullptr, 1, 1};
  EXPECT_EQ(E_INVALIDARG, reader_->Invoke(0x68030004, IID_NULL, 0, DISPATCH_PROPERTYPUT, &noNames,
                                          nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, reader_->Invoke(0x6003000C, IID_NULL, 0, DISPATCH_METHOD, nullptr, &v,
                                          nullptr, nullptr));
  EXPECT_EQ(0, ResultCode()) << "nothing ran";
  LONG state = 0;
  EXPECT_EQ(S_OK, reader_->get_State(&state));
  EXPECT_EQ(1, state);
}

// Argument counts beyond what any member takes (one) are refused before the
// type library reads that many arguments past the client's array.
TEST_F(ClientTest, ArgumentCountsNoMemberTakesAreRefused) {
  VARIANT v;
  VariantInit(&v);
  VARIANT arg = wine_test::BoolArg(true);
  DISPID put = DISPID_PROPERTYPUT;
  const struct {
    const char* what;
    DISPID id;
    WORD flags;
    DISPPARAMS params;
  } cases[] = {
      {"cArgs 0x7fffffff", 0x6003000F, DISPATCH_METHOD, {&arg, nullptr, 0x7fffffff, 0}},
      {"cArgs 0x10000", 0x6003000F, DISPATCH_METHOD, {&arg, nullptr, 0x10000, 0}},
      {"cArgs 2", 0x6003000F, DISPATCH_METHOD, {&arg, nullptr, 2, 0}},
      {"cNamedArgs 0x7fffffff", 0x68030004, DISPATCH_PROPERTYPUT, {&arg, &put, 1, 0x7fffffff}},
      {"cNamedArgs 2", 0x68030004, DISPATCH_PROPERTYPUT, {&arg, &put, 1, 2}},
  };
  for (auto c : cases) {
    EXPECT_EQ(DISP_E_BADPARAMCOUNT,
              reader_->Invoke(c.id, IID_NULL, 0, c.flags, &c.params, &v, nullptr, nullptr))
        << c.what;
  }
  EXPECT_EQ(0, ResultCode()) << "nothing ran";
  // One argument, as the members take it, still goes through.
  DISPPARAMS one = {&arg, nullptr, 1, 0};
  ASSERT_EQ(S_OK,
            reader_->Invoke(0x6003000F, IID_NULL, 0, DISPATCH_METHOD, &one, &v, nullptr, nullptr));
  EXPECT_EQ(106, LongOf(v));
  DISPPARAMS named = {&arg, &put, 1, 1};
  EXPECT_EQ(S_OK, reader_->Invoke(0x68030004, IID_NULL, 0, DISPATCH_PROPERTYPUT, &named, nullptr,
                                  nullptr, nullptr));
}

TEST_F(ClientTest, ReadOnlyPropertiesRefuseAssignment) {
  const LateBound late(reader_.Get());
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  // Differs from the current state of 1, so the read of State below would show it if the
  // assignment had been stored.
  value.lVal = 0;
  for (const wchar_t* name : {L"State", L"ResultCode", L"LastRead"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, late.Put(name, value));
  }
  VARIANT v;
  ASSERT_EQ(S_OK, late.Get(L"State", &v));
  EXPECT_EQ(1, LongOf(v));
  EXPECT_EQ(0, ResultCode());
}

TEST_F(ClientTest, UnknownNameIsRefused) {
  const LateBound late(reader_.Get());
  // Starts at 0 so the check below proves that the failed lookup wrote DISPID_UNKNOWN.
  DISPID id = 0;
  EXPECT_EQ(DISP_E_UNKNOWNNAME, late.Id(L"NoSuchMember", &id));
  EXPECT_EQ(DISPID_UNKNOWN, id);
  VARIANT v;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
            reader_->Invoke(0x12345, IID_NULL, 0, DISPATCH_METHOD, &none, &v, nullptr, nullptr))
      << "an unknown dispatch ID";
}

TEST_F(ClientTest, NamesResolveToTheFixedDispatchIds) {
  const LateBound late(reader_.Get());
  // Clients may have these numbers compiled in or cached, so they are part of the public
  // interface. Changing one breaks such clients even if lookup by name still works.
  const struct {
    const wchar_t* name;
    DISPID id;
  } ids[] = {{L"VisibleLightMode", 0x68030005},
             {L"AutoDisable", 0x68030004},
             {L"State", 0x68030003},
             {L"ResultCode", 0x68030002},
             {L"LastRead", 0x68030001},
             {L"DeviceEnabled", 0x68030000},
             {L"OpenDevice", 0x6003000C},
             {L"CloseDevice", 0x6003000D},
             {L"ClearInput", 0x6003000E},
             {L"LastReadSuccess", 0x6003000F}};
  for (const auto& e : ids) {
    DISPID id = 0;
    EXPECT_EQ(S_OK, late.Id(e.name, &id)) << e.name;
    EXPECT_EQ(e.id, id) << e.name;
  }
}

TEST_F(ClientTest, DispatchTypeInfoDescribesTheDualInterface) {
  UINT count = 0;
  EXPECT_EQ(S_OK, reader_->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  Com<ITypeInfo> info;
  ASSERT_EQ(S_OK, reader_->GetTypeInfo(0, 0, info.Out()));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(IID__clsLKM260, attr->guid));
  // The attribute block belongs to the type info and must be handed back to the same object, not
  // freed by the caller.
  info->ReleaseTypeAttr(attr);
}

// --- What script hosts and development tools use to find the events.

TEST_F(ClientTest, ClassInfoNamesTheEventInterface) {
  // Two answers are checked: the ID of the default event interface, which a host needs to find the
  // connection point, and the type info of the class itself, not of its dispatch interface.
  Com<IProvideClassInfo2> classInfo;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IProvideClassInfo2, classInfo.OutVoid()));
  GUID events = {};
  ASSERT_EQ(S_OK, classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events));
  EXPECT_TRUE(IsEqualGUID(DIID___clsLKM260, events));
  Com<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, classInfo->GetClassInfo(coclass.Out()));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(CLSID_clsLKM260, attr->guid));
  EXPECT_EQ(TKIND_COCLASS, attr->typekind);
  coclass->ReleaseTypeAttr(attr);
}

TEST_F(ClientTest, OneConnectionPointForTheEventInterface) {
  Com<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
  Com<IConnectionPoint> point;
  // The point is found only by the exact event interface ID. The general IDispatch is refused,
  // although events are delivered through it.
  EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IDispatch, point.Out()));
  ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID___clsLKM260, point.Out()));

  IID iid = {};
  EXPECT_EQ(S_OK, point->GetConnectionInterface(&iid));
  EXPECT_TRUE(IsEqualIID(DIID___clsLKM260, iid));
  Com<IConnectionPointContainer> back;
  ASSERT_EQ(S_OK, point->GetConnectionPointContainer(back.Out()));
  EXPECT_EQ(container.Get(), back.Get());

  Com<IEnumConnectionPoints> points;
  ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.Out()));
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // Two entries are asked for and one exists, so Next returns S_FALSE with a count of 1. The entry
  // it hands out carries a reference, which the test releases.
  EXPECT_EQ(S_FALSE, points->Next(2, listed, &fetched));
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(point.Get(), listed[0]);
  listed[0]->Release();
  EXPECT_EQ(S_OK, points->Reset());
  Com<IEnumConnectionPoints> clone;
  ASSERT_EQ(S_OK, points->Clone(clone.Out()));
  // The clone starts where the reset original stands, at the first entry. One skip uses up the
  // only entry, and the second finds none left.
  EXPECT_EQ(S_OK, clone->Skip(1));
  EXPECT_EQ(S_FALSE, clone->Skip(1));
}

TEST_F(ClientTest, AdviseListsAndUnadviseReleasesTheSink) {
  Com<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
  Com<IConnectionPoint> point;
  ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID___clsLKM260, point.Out()));

  // The sinks live on the stack, and their refs field is used here to see whether the server still
  // holds them. It must be back at 0 before they go out of scope.
  wine_test::EventSink first, second;
  DWORD a = 0, b = 0;
  ASSERT_EQ(S_OK, point->Advise(&first, &a));
  ASSERT_EQ(S_OK, point->Advise(&second, &b));
  EXPECT_NE(0u, a);
  EXPECT_NE(a, b);
  EXPECT_GT(first.refs, 0u);

  Com<IEnumConnections> connections;
  ASSERT_EQ(S_OK, point->EnumConnections(connections.Out()));
  CONNECTDATA listed[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(S_FALSE, connections->Next(3, listed, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(a, listed[0].dwCookie);
  EXPECT_EQ(b, listed[1].dwCookie);
  for (ULONG i = 0; i < fetched; ++i) listed[i].pUnk->Release();
  // The enumerator is dropped before the counts are checked, so that a reference of its own cannot
  // keep a sink above 0.
  connections.Reset();

  EXPECT_EQ(S_OK, point->Unadvise(a));
  // A cookie works once. The second call finds no connection and must not release the sink again.
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(a));
  EXPECT_EQ(0u, first.refs) << "the server let go of the first sink";
  EXPECT_EQ(S_OK, point->Unadvise(b));
  EXPECT_EQ(0u, second.refs);

  DWORD cookie = 0;
  EXPECT_EQ(E_POINTER, point->Advise(nullptr, &cookie));
}

TEST_F(ClientTest, SinksAreReleasedWithTheObject) {
  wine_test::EventSink sink;
  {
    // The container and the point are kept in an inner scope, since each holds a reference that
    // would keep the object alive past the Reset below. No Unadvise is called: the object's end
    // alone must release the sink.
    Com<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
    Com<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID___clsLKM260, point.Out()));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
  }
  reader_.Reset();
  EXPECT_EQ(0u, sink.refs);
}

TEST_F(ClientTest, AggregationIsRefused) {
  Com<IUnknown> inner;
  // IUnknown is requested because COM allows no other interface when aggregating. The refusal can
  // therefore only come from the outer object being passed.
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_clsLKM260, reinterpret_cast<IUnknown*>(reader_.Get()),
                             CLSCTX_INPROC_SERVER, IID_IUnknown, inner.OutVoid()));
}

TEST_F(ClientTest, IdentityIsOneObject) {
  Com<IUnknown> a, b;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IUnknown, a.OutVoid()));
  Com<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, reader_->QueryInterface(IID_IConnectionPointContainer, container.OutVoid()));
  ASSERT_EQ(S_OK, container->QueryInterface(IID_IUnknown, b.OutVoid()));
  // COM requires the same IUnknown pointer whichever interface is asked, as clients compare it to
  // tell whether two pointers mean one object.
  EXPECT_EQ(a.Get(), b.Get());
  Com<IDispatch> dispatch;
  EXPECT_EQ(S_OK, container->QueryInterface(IID_IDispatch, dispatch.OutVoid()));
  Com<IUnknown> none;
  EXPECT_EQ(E_NOINTERFACE, reader_->QueryInterface(IID_IClassFactory, none.OutVoid()));
}

// --- The server's own entry points, as COM's loader uses them.

using GetClassObjectFn = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(__stdcall*)();

TEST(ServerEntryPointsTest, CanUnloadNowCountsObjectsAndLocks) {
  wine_test::Apartment apartment;
  HMODULE server = LoadLibraryW(wine_test::ServerPath().c_str());
  ASSERT_NE(nullptr, server);
  const auto getClassObject = wine_test::Export<GetClassObjectFn>(server, "DllGetClassObject");
  const auto canUnloadNow = wine_test::Export<CanUnloadNowFn>(server, "DllCanUnloadNow");
  ASSERT_TRUE(getClassObject && canUnloadNow);
  // Lets COM drop servers it no longer needs from earlier tests. The module stays loaded through
  // the LoadLibraryW reference. The S_OK that follows also needs those tests to have released all
  // their objects.
  CoFreeUnusedLibraries();
  EXPECT_EQ(S_OK, canUnloadNow());

  Com<IClassFactory> factory;
  Com<IUnknown> other;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            getClassObject(IID_IDispatch, IID_IClassFactory, other.OutVoid()));
  ASSERT_EQ(S_OK, getClassObject(CLSID_clsLKM260, IID_IClassFactory, factory.OutVoid()));
  EXPECT_EQ(S_FALSE, canUnloadNow()) << "a factory is held";
  ASSERT_EQ(S_OK, factory->LockServer(TRUE));
  factory.Reset();
  EXPECT_EQ(S_FALSE, canUnloadNow()) << "locked";
  // The first factory is gone but its lock remains. A new factory can undo it, so the lock count
  // belongs to the server and not to one factory.
  ASSERT_EQ(S_OK, getClassObject(CLSID_clsLKM260, IID_IClassFactory, factory.OutVoid()));
  ASSERT_EQ(S_OK, factory->LockServer(FALSE));
  Com<_clsLKM260> reader;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID__clsLKM260, reader.OutVoid()));
  Com<IUnknown> refused;
  // A creation that fails on the interface must not leave an object counted, or the last check
  // would not return S_OK.
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, refused.OutVoid()));
  factory.Reset();
  EXPECT_EQ(S_FALSE, canUnloadNow()) << "a reader object lives";
  reader.Reset();
  EXPECT_EQ(S_OK, canUnloadNow());
  // All pointers into the server are empty by now. That has to come first, because releasing one
  // after the module is unloaded would call code that is gone.
  FreeLibrary(server);
}

// A thread that creates a reader object, uses it, releases it and leaves its
// apartment ends normally: the server's per-thread state does not hold it.
DWORD WINAPI ApartmentThread(void* arg) {
  auto* result = static_cast<HRESULT*>(arg);
  {
    // The inner block releases the reader, then leaves the apartment, all before the thread
    // function returns.
    wine_test::Apartment apartment;
    Com<_clsLKM260> reader;
    *result = CoCreateInstance(CLSID_clsLKM260, nullptr, CLSCTX_INPROC_SERVER, IID__clsLKM260,
                               reader.OutVoid());
    LONG code = 0;
    if (SUCCEEDED(*result)) *result = reader->OpenDevice(&code);
    // OpenDevice returns S_OK even when it finds no reader, so a result other than 109 is turned
    // into a failure for the caller to see.
    if (SUCCEEDED(*result) && code != 109) *result = E_FAIL;
  }
  return 0;
}

TEST(ThreadTest, ApartmentThreadsUsingTheServerExit) {
  for (int i = 0; i < 3; ++i) {
    // Starts as a failure code, so a thread that never stored a result does not count as a
    // success.
    HRESULT result = E_PENDING;
    HANDLE thread = CreateThread(nullptr, 0, ApartmentThread, &result, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // The limit of 20 seconds turns a thread that hangs on exit into a failed check instead of a
    // stuck run. The threads run one after another, each meeting whatever the last one left behind
    // in the server.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000)) << "thread " << i << " hangs";
    CloseHandle(thread);
    EXPECT_EQ(S_OK, result);
  }
}

}  // namespace
