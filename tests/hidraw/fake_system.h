// A stand-in for a Linux system's hidraw devices, in a temporary folder: a
// sysfs tree laid out as the kernel lays it out, and device nodes that are
// FIFOs, so a test can put "reports" in a node's queue (one write of a
// report's bytes, as the device puts them on the wire). The device's end of
// a FIFO stays open for the node's life, so that a handle that only reads
// is never hung up on while the device is there. HidrawPlatform over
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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "sim/device_model.h"

namespace hidraw_test {

namespace platform = OrvaneHID::platform;
namespace sim = OrvaneHID::sim;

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
    fs::create_directories(root_ + "/device-ends");
  }
  ~FakeSystem() {
    for (const auto& node : devices_) close(node.second);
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
    // Opened under a name of its own, so that it is none of the node's
    // descriptors a test looks for; read and write, as an open of a FIFO's
    // writing end alone fails without a reader.
    const std::string end = root_ + "/device-ends/" + node;
    const int device = link((Dev() + "/" + node).c_str(), end.c_str()) == 0
                           ? open(end.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                           : -1;
    if (device >= 0) devices_[n.number] = device;
  }

  // Takes a node away, as the kernel does when its device goes; the number
  // is then free for the next device added.
  // A handle's poll sees it at once: the device's end puts a byte in the
  // queue as it goes, which wakes every poll of the node (FakeHidraw takes a
  // removed node's poll as the device gone, and reads nothing more).
  void Remove(int number) {
    const std::string node = "hidraw" + std::to_string(number);
    fs::remove(Sys() + "/class/hidraw/" + node);
    fs::remove(Dev() + "/" + node);
    Unplug(number);
  }

  void SetReportDescriptor(int number, const std::vector<std::uint8_t>& d) {
    Write(Sys() + "/class/hidraw/hidraw" + std::to_string(number) + "/device/report_descriptor",
          std::string(d.begin(), d.end()));
  }

  // Puts bytes in a node's queue, as if the device had sent a report.
  void Send(int number, const std::vector<std::uint8_t>& report) {
    const auto device = devices_.find(number);
    if (device == devices_.end()) return;
    if (write(device->second, report.data(), report.size()) < 0) perror("fake report");
  }

  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  void Unplug(int number) {
    const auto device = devices_.find(number);
    if (device == devices_.end()) return;
    // Unlinked first: a poll the byte wakes finds the node removed.
    fs::remove(root_ + "/device-ends/hidraw" + std::to_string(number));
    const char gone = 0;
    if (write(device->second, &gone, 1) < 0) {
    }  // a full queue wakes the polls anyway
    close(device->second);
    devices_.erase(device);
  }

  std::string root_;
  std::map<int, int> devices_;  // node number: the device's end of its FIFO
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
  // Stands for the poll of a read's wait, when set; SystemPoll is the one
  // the platform makes.
  std::function<int(pollfd*, int, timespec*)> pollForInput;
  int SystemPoll(pollfd* fds, int count, timespec* left) {
    return HidrawPlatform::PollForInput(fds, count, left);
  }
  // Stands for the clock a wait cut short is measured on, when set.
  std::function<void(timespec*)> readClock;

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
  int PollForInput(pollfd* fds, int count, timespec* left) override {
    return pollForInput ? pollForInput(fds, count, left) : SystemPoll(fds, count, left);
  }
  void ReadClock(timespec* now) override {
    if (readClock)
      readClock(now);
    else
      HidrawPlatform::ReadClock(now);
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
