// regsvr32 registers and unregisters the server; the registry shows exactly
// what each leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "OrvaneHID_h.h"
#include "wine_test_support.h"

namespace {

using wine_test::Regsvr32;
using wine_test::ServerPath;

// The braced form has 38 characters, 39 with the terminator, so 40 is enough. Registry key names
// and the GUIDs stored as values are both compared in this form.
std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// Any failure to open counts as absent, not only a missing key. A false result for a parent key
// also covers everything below it, as a subkey cannot exist without its parent.
bool KeyExists(const std::wstring& subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// A string value (the default one when name is null), or "<missing>".
std::wstring Value(const std::wstring& subkey, const wchar_t* name = nullptr) {
  wchar_t data[1024] = {};
  // The size is in bytes and leaves out the last element: with a two-byte wchar_t, 2048 - 2 =
  // 2046. A longer string, or a value that is not REG_SZ, makes the call fail and reads as
  // "<missing>".
  DWORD size = sizeof data - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return L"<missing>";
  return data;
}

// Windows paths ignore case, so the registered path may differ from ServerPath() in case alone and
// still be right.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// These strings are built at run time in order of definition, so kOurKeys, which copies them, has
// to stay below them.
const std::wstring kClassKey = L"CLSID\\" + GuidText(CLSID_clsLKM260);
const std::wstring kLibKey = L"TypeLib\\" + GuidText(LIBID_OrvaneHID);
const std::wstring kInterfaceKey = L"Interface\\" + GuidText(IID__clsLKM260);
const std::wstring kEventKey = L"Interface\\" + GuidText(DIID___clsLKM260);
const wchar_t kProgId[] = L"OrvaneHID.clsLKM260";
#ifdef _WIN64
// A type library's path is registered under a subkey named for the platform, so the test looks for
// the one matching its own bitness.
const wchar_t kSysKind[] = L"win64";
#else
const wchar_t kSysKind[] = L"win32";
#endif

// Every key we write, for the check that unregistering leaves none.
const std::wstring kOurKeys[] = {kClassKey, kLibKey, kInterfaceKey, kEventKey, kProgId};

// SetUp requires unregistering to succeed even when nothing is registered, while TearDown ignores
// the result. The apartment is a member, so it exists before SetUp runs and lasts until after
// TearDown.
class RegistrationTest : public testing::Test {
 protected:
  // From a clean state whatever an earlier run left.
  void SetUp() override { ASSERT_EQ(0, Regsvr32(ServerPath(), true)); }
  void TearDown() override { Regsvr32(ServerPath(), true); }
  wine_test::Apartment apartment_;
};

TEST_F(RegistrationTest, RegisterWritesClassProgIdLibraryAndInterfaces) {
  ASSERT_EQ(0, Regsvr32(ServerPath(), false));

  EXPECT_EQ(Lower(ServerPath()), Lower(Value(kClassKey + L"\\InprocServer32")));
  EXPECT_EQ(L"Apartment", Value(kClassKey + L"\\InprocServer32", L"ThreadingModel"));
  EXPECT_EQ(kProgId, Value(kClassKey + L"\\ProgID"));
  EXPECT_EQ(GuidText(LIBID_OrvaneHID), Value(kClassKey + L"\\TypeLib"));
  EXPECT_EQ(L"2.0", Value(kClassKey + L"\\VERSION"));
  EXPECT_EQ(GuidText(CLSID_clsLKM260), Value(std::wstring(kProgId) + L"\\CLSID"));

  EXPECT_EQ(L"Orvane HID interface", Value(kLibKey + L"\\2.0"));
  // The 0 between version and platform is the language-neutral locale, the same one passed to
  // LoadRegTypeLib below.
  EXPECT_EQ(Lower(ServerPath()), Lower(Value(kLibKey + L"\\2.0\\0\\" + kSysKind)));
  EXPECT_EQ(L"_clsLKM260", Value(kInterfaceKey));
  // This is the system's automation marshaler, which works from the type library, so the
  // interface's TypeLib entry checked next is needed along with it.
  EXPECT_EQ(L"{00020424-0000-0000-C000-000000000046}",
            Value(kInterfaceKey + L"\\ProxyStubClsid32"));
  EXPECT_EQ(GuidText(LIBID_OrvaneHID), Value(kInterfaceKey + L"\\TypeLib"));
  EXPECT_TRUE(KeyExists(kEventKey));

  // What clients go through: the identifier and the library by their GUIDs.
  CLSID clsid = {};
  EXPECT_EQ(S_OK, CLSIDFromProgID(kProgId, &clsid));
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_clsLKM260));
  wine_test::Com<ITypeLib> library;
  EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_OrvaneHID, 2, 0, 0, library.Out()));
}

TEST_F(RegistrationTest, UnregisterLeavesNothingOfOursAndCanBeRepeated) {
  ASSERT_EQ(0, Regsvr32(ServerPath(), false));
  ASSERT_EQ(0, Regsvr32(ServerPath(), true));
  for (const std::wstring& key : kOurKeys) EXPECT_FALSE(KeyExists(key)) << key.c_str();
  CLSID clsid = {};
  // Any result but S_OK will do, as the exact error is not part of what is tested.
  EXPECT_NE(S_OK, CLSIDFromProgID(kProgId, &clsid));

  EXPECT_EQ(0, Regsvr32(ServerPath(), true)) << "a second unregister still succeeds";
  for (const std::wstring& key : kOurKeys) EXPECT_FALSE(KeyExists(key)) << key.c_str();
}

TEST_F(RegistrationTest, RegisteringTwiceKeepsOneConsistentRegistration) {
  ASSERT_EQ(0, Regsvr32(ServerPath(), false));
  ASSERT_EQ(0, Regsvr32(ServerPath(), false));
  EXPECT_EQ(Lower(ServerPath()), Lower(Value(kClassKey + L"\\InprocServer32")));
  ASSERT_EQ(0, Regsvr32(ServerPath(), true));
  // A single unregister undoes both registrations: they overwrite each other and are not counted.
  for (const std::wstring& key : kOurKeys) EXPECT_FALSE(KeyExists(key)) << key.c_str();
}

}  // namespace
