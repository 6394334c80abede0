// The Windows backend of the HID platform seam, where it adds to the system's
// own calls.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hid_platform.h"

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

}  // namespace
