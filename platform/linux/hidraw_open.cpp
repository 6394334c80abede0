// Opening a listed path and the identity of what is open: CreateFileA, the
// check that the node is still the interface it was listed as, the sharing
// taken at the open (share_mode.h), the report layout read from the device,
// the attributes, and the node queries tests replace. No read or write of
// reports lives here. Behaviour: tests/hidraw/platform_test.cpp.
//
// The nodes belong to root unless a udev rule grants access (the package's
// 70-orvane-reader.rules); without it a user's process lists the reader but
// cannot open it.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/linux/hidraw_errors.h"
#include "platform/linux/hidraw_objects.h"
#include "platform/linux/share_mode.h"

namespace OrvaneHID::platform {

using hidraw::ErrorFromIoErrno;
using hidraw::ErrorFromOpenErrno;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The device the descriptor was opened on has gone. The kernel answers this
// from the descriptor's own device, where the IDs query and sysfs answer for
// whatever device has the node's number now.
bool PollsAsGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
}

}  // namespace

bool HidrawPlatform::QueryDeviceIds(int fd, DeviceIds* ids) {
  hidraw_devinfo info{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return false;
  ids->vendorId = static_cast<std::uint16_t>(info.vendor);
  ids->productId = static_cast<std::uint16_t>(info.product);
  return true;
}

bool HidrawPlatform::QueryReportDescriptor(int fd, std::vector<std::uint8_t>* descriptor) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return false;
  hidraw_report_descriptor d{};
  d.size = static_cast<std::uint32_t>(size);
  if (size < 0 || d.size > sizeof(d.value) || ::ioctl(fd, HIDIOCGRDESC, &d) != 0) return false;
  descriptor->assign(d.value, d.value + d.size);
  return true;
}

bool HidrawPlatform::DeviceGone(int fd) { return PollsAsGone(fd); }

// As hidapi takes a poll's answer: failed, hung up or not open.
bool HidrawPlatform::PolledAsGone(int, short revents) {
  return revents & (POLLERR | POLLHUP | POLLNVAL);
}

// What the identity check covers, and no more: a device with the same IDs
// and interface that has since been given the freed number opens under the
// old path.
bool HidrawPlatform::StillListedAs(int fd, const hidraw::NodeFacts& facts,
                                   const std::string& path) {
  if (Lower(hidraw::DevicePath(facts.info)) != Lower(path)) return false;
  // The descriptor is on the node sysfs describes under that name.
  struct stat st {};
  if (!facts.deviceNumber.empty() &&
      (::fstat(fd, &st) != 0 || facts.deviceNumber != std::to_string(major(st.st_rdev)) + ":" +
                                                          std::to_string(minor(st.st_rdev))))
    return false;
  // The IDs and sysfs describe the device that has the node's number now;
  // while the descriptor's own device is still there, that is the one.
  DeviceIds ids;
  return QueryDeviceIds(fd, &ids) && ids.vendorId == facts.info.vendorId &&
         ids.productId == facts.info.productId && !DeviceGone(fd);
}

// Fails once the device is gone, also once another device has the node's
// number.
bool HidrawPlatform::HidD_GetAttributes(Handle device, HidAttributes* attributes) {
  auto f = Find<File>(device);
  if (!f) return Fail(kErrorInvalidHandle);
  if (!attributes) return Fail(kErrorInvalidParameter);
  DeviceIds ids;
  errno = 0;
  if (f->fd < 0) {
    // A handle without access: what sysfs told at the open, while it lists
    // the same node.
    if (!hidraw::NodeStillListed(sysfsRoot_, f->facts)) return Fail(kErrorDeviceNotConnected);
    ids.vendorId = f->facts.info.vendorId;
    ids.productId = f->facts.info.productId;
  } else {
    if (DeviceGone(f->fd)) return Fail(kErrorDeviceNotConnected);
    if (!QueryDeviceIds(f->fd, &ids)) return Fail(ErrorFromIoErrno(errno));
  }
  attributes->Size = sizeof(HidAttributes);
  attributes->VendorID = ids.vendorId;
  attributes->ProductID = ids.productId;
  attributes->VersionNumber = f->facts.info.version;
  return true;
}

Handle HidrawPlatform::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                   SecurityAttributes*, std::uint32_t disposition,
                                   std::uint32_t flags) {
  if (!path || disposition != kOpenExisting) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  const auto node = hidraw::NodeFromDevicePath(path);
  if (!node) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  auto file = std::make_shared<File>();
  file->node = *node;
  file->reads = access & kGenericRead;
  file->writes = access & kGenericWrite;
  if (!file->reads && !file->writes) return OpenWithoutAccess(std::move(file), path);
  if (const std::uint32_t error = OpenNode(*file, path, share, true)) {
    Fail(error);
    return kInvalidHandle;
  }
  file->overlapped = flags & kFileFlagOverlapped;
  return Insert(std::move(file));
}

std::uint32_t HidrawPlatform::OpenNode(File& file, const char* path, std::uint32_t share,
                                       bool takePart) {
  // Never inherited, whatever the security record asks: a Windows handle
  // reaches a child only when its parent opts in at process creation, while
  // here every program it starts would inherit the node and its lock.
  const int mode = (file.writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  file.fd = hidraw::OpenDescriptor(devRoot_ + "/" + file.node, mode);
  if (file.fd < 0) return ErrorFromOpenErrno(errno);
  // A node number is reused by the next device the kernel sees, so a path
  // listed before an unplug may name another device now: it must still be
  // the same interface of the same device. Read after the open, so that
  // they describe the device the descriptor is on.
  const hidraw::DescriptorShortage shortage;
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, file.node);
  if (!facts || !StillListedAs(file.fd, *facts, path))
    return shortage.Seen() ? kErrorTooManyOpenFiles : kErrorFileNotFound;
  file.facts = std::move(*facts);
  // The layout of the device's reports decides what a read hands over; a
  // device whose descriptor cannot be read is one the system cannot use.
  std::vector<std::uint8_t> descriptor;
  std::optional<hidraw::ReportLayout> layout;
  if (QueryReportDescriptor(file.fd, &descriptor))
    layout = hidraw::ParseReportDescriptor(descriptor.data(), descriptor.size());
  if (!layout) return kErrorGenFailure;
  file.layout = *layout;
  return takePart ? hidraw::TakeShare(file.fd, file.reads, file.writes, share)
                  : hidraw::CheckShare(file.fd, file.reads, file.writes, share);
}

std::uint32_t HidrawPlatform::CheckOpen(const char* path, std::uint32_t access,
                                        std::uint32_t share) {
  const auto node = path ? hidraw::NodeFromDevicePath(path) : std::nullopt;
  if (!node) return kErrorFileNotFound;
  File file;
  file.node = *node;
  file.reads = access & kGenericRead;
  file.writes = access & kGenericWrite;
  if (!file.reads && !file.writes) return kErrorInvalidParameter;
  return OpenNode(file, path, share, false);
}

// A handle that asks for neither reading nor writing only asks the device's
// attributes, which sysfs has: the node is not opened (an open of a hidraw
// node waits for the device), and, as on Windows, such a handle takes no part
// in sharing.
Handle HidrawPlatform::OpenWithoutAccess(std::shared_ptr<File> file, const char* path) {
  const hidraw::DescriptorShortage shortage;
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, file->node);
  if (!facts || Lower(hidraw::DevicePath(facts->info)) != Lower(path)) {
    Fail(shortage.Seen() ? kErrorTooManyOpenFiles : kErrorFileNotFound);
    return kInvalidHandle;
  }
  if (::access((devRoot_ + "/" + file->node).c_str(), F_OK) != 0) {
    Fail(ErrorFromOpenErrno(errno));
    return kInvalidHandle;
  }
  file->facts = std::move(*facts);
  return Insert(std::move(file));
}

}  // namespace OrvaneHID::platform
