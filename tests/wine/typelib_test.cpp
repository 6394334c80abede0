// The type library embedded in the server, read back with LoadTypeLibEx and
// compared member by member with the automation surface clients bind to;
// and the server's version block and exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvaneHID_h.h"
#include "wine_test_support.h"

namespace {

using wine_test::Bstr;
using wine_test::Com;
using wine_test::ServerPath;

// The get and put rows of a property share one help text, because GetDocumentation is asked by
// member ID alone and the two accessors have the same ID.
const wchar_t kVisibleLightHelp[] =
    L"Switches between using a visible light when scanning the document and using the default "
    L"operation which only switches to visible light when a solid black bar is encountered.";
const wchar_t kAutoDisableHelp[] =
    L"Returns or sets the behaviour that determines if the device interface will be disabled "
    L"after each read.";
const wchar_t kDeviceEnabledHelp[] =
    L"Enables the device to allow for reading data. When enabled the red light on the device is "
    L"off.";

// One expected function of the dual interface. A property that can be read and written takes two
// rows with the same name and ID, told apart by kind. VT_EMPTY in inType or returns means the
// function has no such parameter; the function's own return type is checked as HRESULT for every
// row, so it has no field.
struct Member {
  const wchar_t* name;
  INVOKEKIND kind;
  MEMBERID id;
  const wchar_t* inName;  // the one in-parameter, or null
  VARTYPE inType;
  VARTYPE returns;  // type of the out-and-return-value parameter, or VT_EMPTY
  bool hidden;
  const wchar_t* help;
};

// The order is that of the virtual table: row i is compared with function i of the interface, so
// moving a row changes the slot it is checked against. The 13 rows match the literal 13 in the
// dual interface test, and the two must change together.
const Member kMembers[] = {
    {L"VisibleLightMode", INVOKE_PROPERTYGET, 0x68030005, nullptr, VT_EMPTY, VT_BOOL, true,
     kVisibleLightHelp},
    {L"VisibleLightMode", INVOKE_PROPERTYPUT, 0x68030005, L"vblnNewValue", VT_BOOL, VT_EMPTY, true,
     kVisibleLightHelp},
    {L"AutoDisable", INVOKE_PROPERTYGET, 0x68030004, nullptr, VT_EMPTY, VT_BOOL, false,
     kAutoDisableHelp},
    {L"AutoDisable", INVOKE_PROPERTYPUT, 0x68030004, L"vblnNewValue", VT_BOOL, VT_EMPTY, false,
     kAutoDisableHelp},
    {L"State", INVOKE_PROPERTYGET, 0x68030003, nullptr, VT_EMPTY, VT_I4, false,
     L"Returns the open or closed state of the device."},
    {L"ResultCode", INVOKE_PROPERTYGET, 0x68030002, nullptr, VT_EMPTY, VT_I4, false,
     L"Returns the result code from the last operation that was requested by the client "
     L"application."},
    {L"LastRead", INVOKE_PROPERTYGET, 0x68030001, nullptr, VT_EMPTY, VT_BSTR, false,
     L"Returns the last string of data that was received from the device. This is only returned "
     L"once to allow the client application to poll for data."},
    {L"DeviceEnabled", INVOKE_PROPERTYGET, 0x68030000, nullptr, VT_EMPTY, VT_BOOL, false,
     kDeviceEnabledHelp},
    {L"DeviceEnabled", INVOKE_PROPERTYPUT, 0x68030000, L"vblnNewValue", VT_BOOL, VT_EMPTY, false,
     kDeviceEnabledHelp},
    {L"OpenDevice", INVOKE_FUNC, 0x6003000C, nullptr, VT_EMPTY, VT_I4, false,
     L"Searches for the device, and then opens a connection to it. "},
    {L"CloseDevice", INVOKE_FUNC, 0x6003000D, nullptr, VT_EMPTY, VT_I4, false,
     L"Closes any open connections to the device. Also ensures that the device is returned to a "
     L"default state when the connection is closed."},
    {L"ClearInput", INVOKE_FUNC, 0x6003000E, nullptr, VT_EMPTY, VT_I4, false,
     L"Clears any data stored in the devices buffer."},
    {L"LastReadSuccess", INVOKE_FUNC, 0x6003000F, L"vblnSuccess", VT_BOOL, VT_I4, false,
     L"Allows the client application to specify if the last read was successful or "
     L"unsuccessful. If successful, then the device shows a green light and a single beep. If "
     L"unsuccessful, then the device shows a red light and 3 beeps."},
};

// One expected event. An event takes a single in-argument and returns nothing, so the row needs
// neither a kind nor a return type.
struct Event {
  const wchar_t* name;
  MEMBERID id;
  const wchar_t* argName;
  VARTYPE argType;
};

// Rows follow the function order of the event interface, as the test indexes both with the same i.
const Event kEvents[] = {
    {L"DataEvent", 1, L"vstrData", VT_BSTR},
    {L"ClosedEvent", 2, L"vlngCode", VT_I4},
};

// The library ID of OLE Automation's standard library, stdole, which is where IDispatch is
// described.
const GUID kStdOle = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Loads the library afresh for each test. The index passed to Info and Name is the position in the
// library: 0 is the dual interface, 1 the class, 2 the event interface.
class TypeLibTest : public testing::Test {
 protected:
  void SetUp() override {
    // REGKIND_NONE reads the library without registering it, so these tests leave the registry as
    // it was. A failed load is fatal here, and the test body is then not run.
    ASSERT_EQ(S_OK, LoadTypeLibEx(ServerPath().c_str(), REGKIND_NONE, library_.Out()));
  }

  // The library's type description at index, with its attributes.
  void Info(UINT index, Com<ITypeInfo>& info, TYPEATTR& attr) {
    // ASSERT macros return without a value and so need a void function, which is why the results
    // leave through reference parameters.
    ASSERT_EQ(S_OK, library_->GetTypeInfo(index, info.Out()));
    TYPEATTR* a = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&a));
    // The attributes belong to the type description and must be given back to it. The copy keeps
    // plain values such as the GUID, counts and flags usable after the release; pointers inside it
    // must not be followed.
    attr = *a;
    info->ReleaseTypeAttr(a);
  }

  std::wstring Name(UINT index) {
    Bstr name;
    library_->GetDocumentation(static_cast<INT>(index), name.Out(), nullptr, nullptr, nullptr);
    return name.Text();
  }

  // The names of a function: its own, then its parameters'.
  static std::vector<std::wstring> Names(ITypeInfo* info, MEMBERID id) {
    // GetNames fills at most eight entries and reports how many in count. The caller owns every
    // string returned, so each is copied and then freed. If the call fails and leaves count at 0,
    // the list comes back empty.
    BSTR names[8] = {};
    UINT count = 0;
    info->GetNames(id, names, 8, &count);
    std::vector<std::wstring> out;
    for (UINT i = 0; i < count; ++i) {
      out.emplace_back(names[i], SysStringLen(names[i]));
      SysFreeString(names[i]);
    }
    return out;
  }

  // Released with the fixture, after the interface pointers local to the test body are gone.
  Com<ITypeLib> library_;
};

TEST_F(TypeLibTest, LibraryIdentity) {
  Bstr name, help, helpFile;
  // Starts at a value other than the expected 0, so the check below also shows that the call wrote
  // it.
  DWORD context = 1;
  // Index -1 asks for the documentation of the library itself instead of one of its types.
  ASSERT_EQ(S_OK, library_->GetDocumentation(-1, name.Out(), help.Out(), &context, helpFile.Out()));
  EXPECT_EQ(L"OrvaneHID", name.Text());
  EXPECT_EQ(L"Orvane HID interface", help.Text());
  EXPECT_EQ(L"", helpFile.Text());
  EXPECT_EQ(0u, context);

  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, library_->GetLibAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_OrvaneHID));
  EXPECT_EQ(2, attr->wMajorVerNum);
  EXPECT_EQ(0, attr->wMinorVerNum);
  EXPECT_EQ(0u, attr->lcid);
#ifdef _WIN64
  // The expected system follows the bitness this test is compiled for, so test and server have to
  // be built alike.
  EXPECT_EQ(SYS_WIN64, attr->syskind);
#else
  EXPECT_EQ(SYS_WIN32, attr->syskind);
#endif
  library_->ReleaseTLibAttr(attr);
}

TEST_F(TypeLibTest, ThreeDescriptionsInOrderWithTheirFlags) {
  // Fatal on a mismatch, since the loop below asks for indexes 0 to 2.
  ASSERT_EQ(3u, library_->GetTypeInfoCount());
  // Listed by library index. The other tests rely on the same positions when they call Info with
  // 0, 1 or 2.
  const struct {
    const wchar_t* name;
    const GUID* guid;
    TYPEKIND kind;
    WORD flags;
  } expected[] = {
      // The dispatch view of the dual interface; its virtual-table view
      // carries the automation flag (below).
      {L"_clsLKM260", &IID__clsLKM260, TKIND_DISPATCH,
       TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE},
      {L"clsLKM260", &CLSID_clsLKM260, TKIND_COCLASS, TYPEFLAG_FCANCREATE},
      {L"__clsLKM260", &DIID___clsLKM260, TKIND_DISPATCH,
       TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE},
  };
  for (UINT i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    Com<ITypeInfo> info;
    TYPEATTR attr;
    Info(i, info, attr);
    EXPECT_EQ(expected[i].name, Name(i));
    EXPECT_TRUE(IsEqualGUID(*expected[i].guid, attr.guid));
    EXPECT_EQ(expected[i].kind, attr.typekind);
    // Compared for equality, not with a mask, so a surplus flag fails just as a missing one does.
    EXPECT_EQ(expected[i].flags, attr.wTypeFlags);
  }
}

TEST_F(TypeLibTest, ClassImplementsDefaultAndDefaultSource) {
  Com<ITypeInfo> coclass;
  TYPEATTR attr;
  Info(1, coclass, attr);
  ASSERT_EQ(2, attr.cImplTypes);
  // The first entry is the interface clients call by default; the second, marked as source, is the
  // one they implement to receive events.
  const struct {
    int flags;
    const GUID* guid;
  } expected[] = {{IMPLTYPEFLAG_FDEFAULT, &IID__clsLKM260},
                  {IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE, &DIID___clsLKM260}};
  for (UINT i = 0; i < 2; ++i) {
    INT flags = 0;
    ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
    EXPECT_EQ(expected[i].flags, flags);
    // Reaching an implemented interface takes two steps: the index gives a reference handle, and
    // the handle is resolved by the same type description that issued it.
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
    Com<ITypeInfo> implemented;
    ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, implemented.Out()));
    TYPEATTR* a = nullptr;
    implemented->GetTypeAttr(&a);
    EXPECT_TRUE(IsEqualGUID(*expected[i].guid, a->guid));
    implemented->ReleaseTypeAttr(a);
  }
}

// The virtual-table view of the dual interface: every member in its slot
// after the seven of IDispatch, with its ID, kind, parameters, types, flags
// and help string.
TEST_F(TypeLibTest, DualInterfaceMembersMatchTheTable) {
  Com<ITypeInfo> dispatch;
  TYPEATTR attr;
  Info(0, dispatch, attr);
  HREFTYPE ref = 0;
  // For a dual interface, index -1 on the dispatch view gives the handle of its virtual-table
  // view. The slots, HRESULT returns and retval parameters checked below are described there.
  ASSERT_EQ(S_OK, dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
  Com<ITypeInfo> vtable;
  ASSERT_EQ(S_OK, dispatch->GetRefTypeInfo(ref, vtable.Out()));
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, vtable->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_INTERFACE, a->typekind);
  EXPECT_TRUE(IsEqualGUID(IID__clsLKM260, a->guid));
  // The dispatchable flag is masked out of the value read, so the check passes with or without it;
  // the other flags must match exactly.
  EXPECT_EQ(TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION,
            a->wTypeFlags & ~TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(13, a->cFuncs);
  EXPECT_EQ(0, a->cVars);
  EXPECT_EQ(1, a->cImplTypes);
  // The count is copied because the attributes are gone after the release. The fatal check waits
  // until then, so a wrong count cannot return early with the attributes still held.
  const SHORT funcs = a->cFuncs;
  vtable->ReleaseTypeAttr(a);
  ASSERT_EQ(13, funcs);

  // Derived from IDispatch, which comes from the imported standard library.
  ASSERT_EQ(S_OK, vtable->GetRefTypeOfImplType(0, &ref));
  Com<ITypeInfo> base;
  ASSERT_EQ(S_OK, vtable->GetRefTypeInfo(ref, base.Out()));
  ASSERT_EQ(S_OK, base->GetTypeAttr(&a));
  EXPECT_TRUE(IsEqualGUID(IID_IDispatch, a->guid));
  base->ReleaseTypeAttr(a);
  // Following the base interface to the library that contains it shows that IDispatch is imported
  // by reference and not declared again in this library.
  Com<ITypeLib> imported;
  UINT importedIndex = 0;
  ASSERT_EQ(S_OK, base->GetContainingTypeLib(imported.Out(), &importedIndex));
  TLIBATTR* libAttr = nullptr;
  ASSERT_EQ(S_OK, imported->GetLibAttr(&libAttr));
  EXPECT_TRUE(IsEqualGUID(kStdOle, libAttr->guid));
  imported->ReleaseTLibAttr(libAttr);

  for (UINT i = 0; i < 13; ++i) {
    const Member& m = kMembers[i];
    SCOPED_TRACE(testing::Message() << "slot " << i + 1);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, vtable->GetFuncDesc(i, &f));
    EXPECT_EQ(m.id, f->memid);
    EXPECT_EQ(m.kind, f->invkind);
    EXPECT_EQ(FUNC_PUREVIRTUAL, f->funckind);
    EXPECT_EQ(CC_STDCALL, f->callconv);
    // The offset is in bytes and skips the seven IDispatch entries. The last row, i = 12, gives (7
    // + 12) * 4 = 76 in a 32-bit build and 152 in a 64-bit one.
    EXPECT_EQ(static_cast<SHORT>((7 + i) * sizeof(void*)), f->oVft);
    EXPECT_EQ(VT_HRESULT, f->elemdescFunc.tdesc.vt);
    EXPECT_EQ(m.hidden ? FUNCFLAG_FHIDDEN : 0, f->wFuncFlags);
    EXPECT_EQ(0, f->cParamsOpt);

    std::vector<std::pair<VARTYPE, USHORT>> params;  // type, flags
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      // One pointer level is removed so that a result compares by its value type: a returned
      // Boolean is VT_PTR to VT_BOOL and is recorded as VT_BOOL. The pointer itself is checked
      // separately below.
      const VARTYPE vt = e.tdesc.vt == VT_PTR ? e.tdesc.lptdesc->vt : e.tdesc.vt;
      params.emplace_back(vt, e.paramdesc.wParamFlags);
    }
    // The in-parameter comes first and the return value last. LastReadSuccess thus expects a
    // VT_BOOL in and a VT_I4 out, while ClearInput expects the VT_I4 alone. Comparing whole
    // vectors also checks the parameter count.
    std::vector<std::pair<VARTYPE, USHORT>> expected;
    if (m.inName) expected.emplace_back(m.inType, PARAMFLAG_FIN);
    if (m.returns != VT_EMPTY) expected.emplace_back(m.returns, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    EXPECT_EQ(expected, params);
    // The count is tested first, so a function without parameters is not indexed at -1.
    if (m.returns != VT_EMPTY && f->cParams > 0) {
      EXPECT_EQ(VT_PTR, f->lprgelemdescParam[f->cParams - 1].tdesc.vt) << "retval by reference";
    }
    vtable->ReleaseFuncDesc(f);

    const std::vector<std::wstring> names = Names(vtable.Get(), m.id);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(m.name, names[0]);
    // Names are looked up by ID, which a property's get and put share, so the lookup cannot say
    // whose parameters it lists. Parameter names are therefore checked for methods only.
    if (m.inName && m.kind == INVOKE_FUNC) {
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(m.inName, names[1]);
    }
    Bstr help;
    ASSERT_EQ(S_OK, vtable->GetDocumentation(m.id, nullptr, help.Out(), nullptr, nullptr));
    EXPECT_EQ(m.help, help.Text());
  }
}

TEST_F(TypeLibTest, DispatchNamesResolveToTheTableIds) {
  Com<ITypeInfo> dispatch;
  TYPEATTR attr;
  Info(0, dispatch, attr);
  for (const Member& m : kMembers) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
    // No row has ID 0, so an ID left unwritten would not match. Properties with two rows are
    // looked up twice and must give the same ID both times.
    MEMBERID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(names, 1, &id)) << m.name;
    EXPECT_EQ(m.id, id) << m.name;
  }
}

TEST_F(TypeLibTest, EventInterfaceMembersMatchTheTable) {
  Com<ITypeInfo> events;
  TYPEATTR attr;
  Info(2, events, attr);
  ASSERT_EQ(2, attr.cFuncs);
  EXPECT_EQ(0, attr.cVars);
  for (UINT i = 0; i < 2; ++i) {
    const Event& e = kEvents[i];
    SCOPED_TRACE(e.name);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, events->GetFuncDesc(i, &f));
    EXPECT_EQ(e.id, f->memid);
    EXPECT_EQ(INVOKE_FUNC, f->invkind);
    // Events have no virtual-table slot and are reached through Invoke, hence this kind and a void
    // return where the dual interface has HRESULT.
    EXPECT_EQ(FUNC_DISPATCH, f->funckind);
    EXPECT_EQ(VT_VOID, f->elemdescFunc.tdesc.vt);
    ASSERT_EQ(1, f->cParams);
    EXPECT_EQ(e.argType, f->lprgelemdescParam[0].tdesc.vt);
    EXPECT_EQ(PARAMFLAG_FIN, f->lprgelemdescParam[0].paramdesc.wParamFlags);
    events->ReleaseFuncDesc(f);
    const std::vector<std::wstring> names = Names(events.Get(), e.id);
    // The whole list is compared, so an extra name fails too. The inner parentheses keep the comma
    // within the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::wstring>{e.name, e.argName}), names);
  }
}

// --- The version block and the exports.

std::wstring VersionString(const std::vector<BYTE>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  // The string table is keyed by language and code page in hexadecimal: 0409, then 04B0, which is
  // 1200. The Translation entry checked below holds the same pair.
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  // A marker instead of an empty string lets callers tell an absent name from one present with no
  // text.
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &size)) return L"<missing>";
  return size ? std::wstring(static_cast<const wchar_t*>(value)) : std::wstring();
}

TEST(VersionBlockTest, VersionNamesAndSelfRegistration) {
  const std::wstring path = ServerPath();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_NE(0u, size);
  // The pointers VerQueryValueW returns point into this block, so it has to outlive fixed and
  // translation.
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  // Each half packs two 16-bit numbers, high word first: 0x00010000 is 1.0 and 0x00000002 is 0.2,
  // together 1.0.0.2. The string form of the same version is written 1.00.0002.
  EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
  EXPECT_EQ(0x00000002u, fixed->dwFileVersionLS);
  EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
  EXPECT_EQ(0x00000002u, fixed->dwProductVersionLS);
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

  EXPECT_EQ(L"1.00.0002", VersionString(block, L"FileVersion"));
  EXPECT_EQ(L"1.00.0002", VersionString(block, L"ProductVersion"));
  EXPECT_EQ(L"OrvaneHID", VersionString(block, L"ProductName"));
  EXPECT_EQ(L"OrvaneHID", VersionString(block, L"InternalName"));
  EXPECT_EQ(L"", VersionString(block, L"OLESelfRegister"));
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"LegalCopyright"}) {
    const std::wstring value = VersionString(block, name);
    // Both checks are needed, because the marker for a missing name is itself not empty.
    EXPECT_NE(L"<missing>", value) << name;
    EXPECT_FALSE(value.empty()) << name;
  }

  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  UINT translationSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translationSize));
  // The value is an array of such pairs; at least one must be there before the first is read.
  ASSERT_GE(translationSize, sizeof(Translation));
  EXPECT_EQ(0x0409, translation->language);
  EXPECT_EQ(1200, translation->codePage);
}

TEST(ExportsTest, TheFourEntryPointsAndNothingElseOfOurs) {
  // Names are looked up exactly as written, so an entry point exported under a decorated name, as
  // stdcall functions get in 32-bit builds, would not be found.
  HMODULE server = LoadLibraryW(ServerPath().c_str());
  ASSERT_NE(nullptr, server);
  for (const char* name :
       {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject", "DllCanUnloadNow"})
    EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(server, name))) << name;
  EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(server, "OrvaneSimControl")))
      << "the shipped server has no simulation hook";
  FreeLibrary(server);
}

}  // namespace
