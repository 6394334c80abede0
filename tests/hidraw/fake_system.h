// A stand-in for a Linux system's hidraw devices, in a temporary folder: a
// sysfs tree laid out as the kernel lays it out, and device nodes that are
// FIFOs, so a test can put "reports" in a node's queue (one write of a
// report's bytes, as the device puts them on the wire). HidrawPlatform over
// it works unchanged, apart from the IDs and report descriptor queries, which
// FakeHidraw answers from the tree (the IDs query fails for a node the test
// has unplugged; a descriptor whose node was removed is on a device that has
// gone).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "sim/device_model.h"

namespace hidraw_test {

namespace fs = std::filesystem;

struct NodeSpec {
  int number;
  std::uint16_t bus = 3;
  std::uint16_t vendorId = 0xF0E1;
  std::uint16_t productId = 0x0120;
  int usbInterface = 0;  // -1: not on USB
  int usbInterfaces = 2;
  std::string usbDevice = "1-1";  // nodes with the same name share one USB device
};

class FakeSystem {
 public:
  FakeSystem() {
    char tmpl[] = "/tmp/orvane-hidraw-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(Sys() + "/class/hidraw");
    fs::create_directories(Dev());
  }
  ~FakeSystem() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  std::string Sys() const { return root_ + "/sys"; }
  std::string Dev() const { return root_ + "/dev"; }

  // Adds /sys/class/hidraw/hidrawN and the devices above it, and /dev/hidrawN,
  // with the reader's report descriptor for the interface: the output report
  // on interface 1, the input report laid out as inputReports says on any
  // other.
  void Add(const NodeSpec& n, sim::InputReports inputReports = sim::InputReports::kUnnumbered) {
    const std::string node = "hidraw" + std::to_string(n.number);
    char hidName[64];
    std::snprintf(hidName, sizeof(hidName), "%04X:%04X:%04X.%04X", n.bus, n.vendorId, n.productId,
                  n.number + 1);
    fs::path parent;
    if (n.usbInterface >= 0) {
      const fs::path usbDevice = Sys() + "/devices/usb1/" + n.usbDevice;
      parent = usbDevice / (n.usbDevice + ":1." + std::to_string(n.usbInterface));
      fs::create_directories(parent);
      Write(usbDevice / "bNumInterfaces", " " + std::to_string(n.usbInterfaces) + "\n");
      Write(usbDevice / "bcdDevice", "0102\n");
      char number[8];
      std::snprintf(number, sizeof(number), "%02x\n", n.usbInterface);
      Write(parent / "bInterfaceNumber", number);
    } else {
      parent = Sys() + "/devices/i2c-" + std::to_string(n.number);
    }
    const fs::path hid = parent / hidName;
    fs::create_directories(hid / "hidraw" / node);
    char id[64];
    std::snprintf(id, sizeof(id), "HID_ID=%04X:%08X:%08X\n", n.bus, n.vendorId, n.productId);
    Write(hid / "uevent", std::string("DRIVER=hid-generic\n") + id + "HID_NAME=test\n");
    const auto d = n.usbInterface == 1 ? sim::OutputReportDescriptor()
                                       : sim::InputReportDescriptor(inputReports);
    Write(hid / "report_descriptor", std::string(d.begin(), d.end()));
    fs::create_directory_symlink("../..", hid / "hidraw" / node / "device");
    fs::create_directory_symlink(hid / "hidraw" / node, Sys() + "/class/hidraw/" + node);
    mkfifo((Dev() + "/" + node).c_str(), 0600);
  }

  // Takes a node away, as the kernel does when its device goes; the number
  // is then free for the next device added.
  void Remove(int number) {
    const std::string node = "hidraw" + std::to_string(number);
    fs::remove(Sys() + "/class/hidraw/" + node);
    fs::remove(Dev() + "/" + node);
  }

  void SetReportDescriptor(int number, const std::vector<std::uint8_t>& d) {
    Write(Sys() + "/class/hidraw/hidraw" + std::to_string(number) + "/device/report_descriptor",
          std::string(d.begin(), d.end()));
  }

  // Puts bytes in a node's queue, as if the device had sent a report.
  void Send(int number, const std::vector<std::uint8_t>& report) {
    const int fd =
        open((Dev() + "/hidraw" + std::to_string(number)).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    if (write(fd, report.data(), report.size()) < 0) perror("fake report");
    close(fd);
  }

  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string root_;
};

// HidrawPlatform with the IDs query answered from the fake tree.
class FakeHidraw : public platform::HidrawPlatform {
 public:
  explicit FakeHidraw(const FakeSystem& system)
      : HidrawPlatform(system.Sys(), system.Dev()), sys_(system.Sys()) {}

  std::set<std::string> unplugged;
  // Runs as an open asks the node for its IDs: what befalls the device
  // between the open and its check.
  std::function<void()> beforeIdsQuery;

 protected:
  bool QueryDeviceIds(int fd, DeviceIds* ids) override {
    if (beforeIdsQuery) beforeIdsQuery();
    const std::string node = NodeOf(fd);
    const auto info = platform::hidraw::ReadInterface(sys_, node);
    if (!info || unplugged.count(node)) {
      errno = ENODEV;
      return false;
    }
    ids->vendorId = info->vendorId;
    ids->productId = info->productId;
    return true;
  }
  bool QueryReportDescriptor(int fd, std::vector<std::uint8_t>* descriptor) override {
    std::ifstream in(fs::path(sys_) / "class/hidraw" / NodeOf(fd) / "device/report_descriptor",
                     std::ios::binary);
    if (!in) return false;
    descriptor->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  // The descriptor's device has gone once its node has been removed.
  bool DeviceGone(int fd) override { return Removed(fd) || HidrawPlatform::DeviceGone(fd); }
  bool PolledAsGone(int fd, short revents) override {
    return Removed(fd) || HidrawPlatform::PolledAsGone(fd, revents);
  }

 private:
  static bool Removed(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
  }
  // The node an open descriptor is on ("hidraw1"), also once removed: the
  // kernel answers the node's number from whatever device has it now.
  static std::string NodeOf(int fd) {
    char target[4096] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(self.c_str(), target, sizeof(target) - 1) < 0) return std::string();
    std::string node = fs::path(target).filename().string();
    const std::string removed = " (deleted)";
    if (node.size() > removed.size() &&
        node.compare(node.size() - removed.size(), removed.size(), removed) == 0)
      node.resize(node.size() - removed.size());
    return node;
  }

  std::string sys_;
};

}  // namespace hidraw_test
