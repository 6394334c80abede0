#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include "fake_system.h"
#include "platform/linux/hidraw_sysfs.h"

using namespace OrvaneHID;

namespace hidraw_test {
namespace {

using platform::hidraw::DevicePath;
using platform::hidraw::InterfaceInfo;
using platform::hidraw::ListInterfaces;
using platform::hidraw::NodeFromDevicePath;
using platform::hidraw::ParseHidId;

// The HID device interface class GUID in lower case, the form DevicePath must produce exactly.
constexpr char kClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(ParseHidId, ReadsBusAndIdsFromTheUevent) {
  struct Case {
    const char* uevent;
    bool ok;
    std::uint16_t bus, vendor, product;
  } cases[] = {
      {"HID_ID=0003:0000F0E1:00000120\n", true, 3, 0xF0E1, 0x0120},
      {"DRIVER=hid-generic\nHID_ID=0018:000004F3:00002A3C\nHID_NAME=x\n", true, 0x18, 0x04F3,
       0x2A3C},
      {"HID_ID=0005:0000046d:0000b012", true, 5, 0x046D, 0xB012},
      {"HID_NAME=no ids\n", false, 0, 0, 0},
      {"HID_ID=0003:zz\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  // IDs are written as eight hex digits in either case but returned in 16 bits, so 0000046d
  // becomes 0x046D. The final newline is optional.
  for (const Case& c : cases) {
    std::uint16_t bus = 0, vendor = 0, product = 0;
    EXPECT_EQ(ParseHidId(c.uevent, &bus, &vendor, &product), c.ok) << c.uevent;
    // After a refusal the outputs are not compared, so callers should rely on the return value
    // alone.
    if (!c.ok) continue;
    EXPECT_EQ(bus, c.bus) << c.uevent;
    EXPECT_EQ(vendor, c.vendor) << c.uevent;
    EXPECT_EQ(product, c.product) << c.uevent;
  }
}

// In node number order, but a USB device's interfaces together where its
// first one is.
TEST(ListInterfaces, ReadsEveryNodeWithEachDevicesInterfacesTogether) {
  // Nodes are added out of order on purpose. The expected order is 0, 2, 10, 3: numeric, so 2
  // comes before 10, with 10 pulled ahead of 3 because it shares USB device 1-1 with node 2.
  FakeSystem sys;
  sys.Add({10, 3, 0xF0E1, 0x0120, 1, 2, "1-1"});
  sys.Add({2, 3, 0xF0E1, 0x0120, 0, 2, "1-1"});
  sys.Add({3, 3, 0x1234, 0x5678, 0, 1, "1-2"});  // a single-interface USB device
  sys.Add({0, 0x18, 0x04F3, 0x2A3C, -1});        // not on USB
  const auto list = ListInterfaces(sys.Sys());
  ASSERT_EQ(list.size(), 4u);

  EXPECT_EQ(list[0].node, "hidraw0");
  EXPECT_EQ(list[0].bus, 0x18);
  EXPECT_EQ(list[0].interfaceNumber, -1);
  EXPECT_FALSE(list[0].composite);

  EXPECT_EQ(list[1].node, "hidraw2");
  EXPECT_EQ(list[1].vendorId, 0xF0E1);
  EXPECT_EQ(list[1].productId, 0x0120);
  EXPECT_EQ(list[1].interfaceNumber, 0);
  EXPECT_TRUE(list[1].composite);
  EXPECT_EQ(list[1].version, 0x0102);

  EXPECT_EQ(list[2].node, "hidraw10");
  EXPECT_EQ(list[2].interfaceNumber, 1);
  // Equal usbDevice values are what tie the interfaces of one device together; the
  // single-interface device below must have a different one.
  EXPECT_EQ(list[2].usbDevice, list[1].usbDevice);

  EXPECT_EQ(list[3].node, "hidraw3");
  EXPECT_FALSE(list[3].composite);
  EXPECT_NE(list[3].usbDevice, list[1].usbDevice);
}

TEST(ListInterfaces, LeavesOutNodesWhoseDeviceCannotBeRead) {
  FakeSystem sys;
  sys.Add({0});
  sys.Add({1, 3, 0xF0E1, 0x0120, 1});
  // The device of hidraw0 went away half-way: its uevent has no IDs.
  const auto hid = fs::canonical(sys.Sys() + "/class/hidraw/hidraw0/device");
  FakeSystem::Write(hid / "uevent", "DRIVER=hid-generic\n");
  // An entry not named hidraw plus a number must be skipped too.
  fs::create_directories(sys.Sys() + "/class/hidraw/not-a-node");
  const auto list = ListInterfaces(sys.Sys());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].node, "hidraw1");
}

// Started with its standard descriptors closed, the process must not have a
// sysfs folder on one of their numbers while it reads a node's facts. The
// node's uevent is a FIFO here, so the read waits, with the folders open,
// until the test has looked at the child's descriptors.
TEST(ReadNodeFacts, KeepsItsDescriptorsAboveTheStandardOnes) {
  FakeSystem sys;
  sys.Add({0});
  const std::string uevent = sys.Sys() + "/class/hidraw/hidraw0/device/uevent";
  // mkfifo fails if the path exists, so the ordinary file has to go first.
  ASSERT_TRUE(fs::remove(uevent));
  ASSERT_EQ(mkfifo(uevent.c_str(), 0600), 0);
  const pid_t child = fork();
  if (child == 0) {
    // With 0 to 2 free, the child's next open would get the lowest of them, which is the situation
    // under test.
    for (int fd = 0; fd < 3; ++fd) close(fd);
    // _exit skips the exit handlers and buffered output inherited from the test process.
    _exit(platform::hidraw::ReadNodeFacts(sys.Sys(), "hidraw0") ? 0 : 1);
  }
  // It opens for writing once the child has it open for reading.
  int writer, status = -1;
  // A non-blocking open for writing fails with ENXIO while the FIFO has no reader, so success
  // means the child has reached the uevent. The waitpid call returns 0 while the child runs; once
  // it has ended, the loop stops instead of spinning forever.
  while ((writer = open(uevent.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
         waitpid(child, &status, WNOHANG) == 0)
    sched_yield();
  ASSERT_GE(writer, 0) << "the child ended early: " << status;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    const std::string standard = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    // stat follows the /proc link to whatever is open there. A closed descriptor or one on a
    // non-folder passes.
    EXPECT_FALSE(stat(standard.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << standard;
  }
  const std::string text = "DRIVER=hid-generic\nHID_ID=0003:0000F0E1:00000120\n";
  EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the only writer gives the child end of file; without it, its read could wait forever
  // and so would the waitpid below.
  close(writer);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ListInterfaces, NoHidrawClassGivesAnEmptyList) {
  EXPECT_TRUE(ListInterfaces("/nonexistent-sysfs").empty());
}

// The composite flag decides whether mi_ appears, not the interface number: hidraw3 has interface
// 0 but no mi_ part. IDs are padded to four lower-case hex digits, the interface to two.
TEST(DevicePath, NamesTheInterfaceOnlyOnCompositeDevices) {
  struct Case {
    InterfaceInfo info;
    std::string path;
  } cases[] = {
      {{"hidraw0", 3, 0xF0E1, 0x0120, 0, 0, true},
       std::string("\\\\?\\hid#vid_f0e1&pid_0120&mi_00#hidraw0#") + kClass},
      {{"hidraw7", 3, 0xF0E1, 0x0120, 0, 1, true},
       std::string("\\\\?\\hid#vid_f0e1&pid_0120&mi_01#hidraw7#") + kClass},
      {{"hidraw3", 3, 0x1234, 0xABCD, 0, 0, false},
       std::string("\\\\?\\hid#vid_1234&pid_abcd#hidraw3#") + kClass},
      {{"hidraw12", 0x18, 0x04F3, 0x2A3C, 0, -1, false},
       std::string("\\\\?\\hid#vid_04f3&pid_2a3c#hidraw12#") + kClass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevicePath(c.info), c.path);
    // Each path must also lead back to its node.
    EXPECT_EQ(NodeFromDevicePath(c.path).value_or("none"), c.info.node) << c.path;
  }
}

// The node name comes back in lower case even from an upper-case path.
TEST(NodeFromDevicePath, IgnoresCaseAndRefusesOtherPaths) {
  EXPECT_EQ(NodeFromDevicePath("\\\\?\\HID#VID_F0E1&PID_0120&MI_01#HIDRAW4#{4D1E55B2-F16F-11CF-"
                               "88CB-001111000030}")
                .value_or("none"),
            "hidraw4");
  // The near misses each break one rule: the class GUID must be present and be the HID one, the
  // prefix must be hid, the node must be hidraw followed by digits only, and no extra # part may
  // appear.
  const std::string refused[] = {
      "/dev/hidraw0",
      "",
      "\\\\?\\hid#vid_f0e1&pid_0120&mi_00#hidraw0",
      "\\\\?\\hid#vid_f0e1&pid_0120&mi_00#hidraw#" + std::string(kClass),
      "\\\\?\\hid#vid_f0e1&pid_0120&mi_00#hidraw0x#" + std::string(kClass),
      "\\\\?\\hid#vid_f0e1&pid_0120&mi_00#../../etc/passwd#" + std::string(kClass),
      "\\\\?\\hid#vid_f0e1&pid_0120#7&1a2b3c4d&0&0000#" + std::string(kClass),
      "\\\\?\\usb#vid_f0e1&pid_0120#hidraw0#" + std::string(kClass),
      "\\\\?\\hid#vid_f0e1&pid_0120#hidraw0#{00000000-0000-0000-0000-000000000000}",
      "\\\\?\\hid#a#hidraw0#b#" + std::string(kClass),
  };
  for (const std::string& path : refused) EXPECT_FALSE(NodeFromDevicePath(path)) << path;
}

}  // namespace
}  // namespace hidraw_test
