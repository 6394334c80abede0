// The Windows backend of the HID platform seam, where it adds to the system's
// own calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/trace.h"

using namespace OrvaneHID;

namespace {

// Messages with inserts come back with the inserts as they are: there are
// never arguments to fill them from.
TEST(WindowsPlatform, MessagesWithInsertsKeepThem) {
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  char buffer[129] = {};
  // ERROR_DISK_CHANGE's text names drive and volume by insert.
  const std::uint32_t n = p.FormatMessageA(platform::kFormatMessageFromSystem, 107, buffer, 128);
  ASSERT_GT(n, 0u) << p.GetLastError();
  EXPECT_NE(std::strchr(buffer, '%'), nullptr) << buffer;
  EXPECT_GT(p.FormatMessageA(platform::kFormatMessageFromSystem, 1167, buffer, 128), 0u);
}

// Every listed HID interface tells the device it belongs to, and two
// devices tell two identities (Wine lists two HID devices of its own).
TEST(WindowsPlatform, EachListedInterfaceTellsItsDevice) {
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  platform::Guid guid{};
  p.HidD_GetHidGuid(&guid);
  const platform::Handle set =
      p.SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
  ASSERT_NE(set, platform::kInvalidHandle);
  std::vector<std::string> devices;
  for (std::uint32_t index = 0;; ++index) {
    platform::DeviceInterfaceData iface{};
    iface.cbSize = sizeof(iface);
    if (!p.SetupDiEnumDeviceInterfaces(set, &guid, index, &iface)) break;
    std::string id;
    EXPECT_TRUE(p.GetInterfaceDeviceId(set, &iface, &id)) << index << ": " << p.GetLastError();
    EXPECT_FALSE(id.empty()) << index;
    devices.push_back(id);
  }
  p.SetupDiDestroyDeviceInfoList(set);
  std::sort(devices.begin(), devices.end());
  if (devices.size() >= 2) {
    EXPECT_EQ(std::unique(devices.begin(), devices.end()), devices.end());
  }
}

void SetValue(HKEY key, const char* name, const std::string& value) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
}

// A client application's environment is hard to reach: the registry value
// turns the trace on, and names a file that the lines are appended to.
TEST(WindowsPlatform, TraceSettingAndFileComeFromTheRegistry) {
  SetEnvironmentVariableA("ORVANE_TRACE", nullptr);
  _putenv("ORVANE_TRACE=");
  _putenv("ORVANE_TRACE_FILE=");
  char dir[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string file = std::string(dir) + "orvane-trace-test.txt";
  std::remove(file.c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\OrvaneHID", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  SetValue(key, "Trace", "2");
  SetValue(key, "TraceFile", file);
  EXPECT_EQ(platform::trace::SystemSetting(), "2");
  platform::trace::SystemWrite("orvane-trace a line");
  RegDeleteValueA(key, "Trace");
  RegDeleteValueA(key, "TraceFile");
  RegCloseKey(key);
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\OrvaneHID");
  EXPECT_EQ(platform::trace::SystemSetting(), "");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "orvane-trace a line\n");
}

}  // namespace
