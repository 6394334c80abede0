// The hidraw nodes of a Linux system as the HID interface list sees them.
//
// Each /sys/class/hidraw/hidrawN belongs to one HID device, whose uevent
// carries its bus and IDs; on USB its parent is the USB interface, whose
// bInterfaceNumber tells interface 0 from interface 1 of a composite device.
// The list presents every node under a device path in the Windows
// convention, so that the interface markers of composite devices ("&mi_00#")
// read the same on both systems:
//   \\?\hid#vid_f0e1&pid_0120&mi_00#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}
// and maps such a path back to its node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvaneHID::platform {
namespace hidraw {

struct InterfaceInfo {
  std::string node;  // "hidraw0"
  std::uint16_t bus = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // bcdDevice of a USB device, else 0
  int interfaceNumber = -1;   // the USB interface, -1 when not on USB
  bool composite = false;     // the USB device has more than one interface
  // The USB device's sysfs folder (its inode), the same for each of its
  // interfaces; 0 when not on USB.
  std::uint64_t usbDevice = 0;
};

// open(2) of path, always close-on-exec, at descriptor 3 or above: in a
// process started with a standard descriptor closed the next open takes its
// number, and what the program writes to its output would reach the file.
// -1 with errno set on failure.
int OpenDescriptor(const std::string& path, int flags);

// Whether an open of this thread found no descriptor free (EMFILE, ENFILE)
// since the object was made: a listing or a node's facts cut short by the
// descriptor limit look like a device that is not there.
class DescriptorShortage {
 public:
  DescriptorShortage();
  bool Seen() const;

 private:
  std::uint64_t start_;
};

// The hidraw nodes listed under <sysfsRoot>/class/hidraw, in node number order
// except that a USB device's interfaces follow each other, in interface
// number order, where the first of them is: two devices whose node numbers
// interleave are listed one after the other. Nodes whose HID device cannot
// be read are left out.
std::vector<InterfaceInfo> ListInterfaces(const std::string& sysfsRoot);

// The facts of one node, read from <sysfsRoot>/class/hidraw/<node>.
std::optional<InterfaceInfo> ReadInterface(const std::string& sysfsRoot, const std::string& node);

// What an open checks a node against, read once: the interface's facts, the
// device number sysfs gives the node ("242:3"; empty when it gives none) and
// the identity of the node's sysfs folder, which the next device to get the
// node's number does not share.
struct NodeFacts {
  InterfaceInfo info;
  std::string deviceNumber;
  std::uint64_t folderId = 0;
};
std::optional<NodeFacts> ReadNodeFacts(const std::string& sysfsRoot, const std::string& node);

// Whether sysfs still lists the node read as facts (not gone, and not since
// given to another device).
bool NodeStillListed(const std::string& sysfsRoot, const NodeFacts& facts);

// Parses a uevent's HID_ID=BBBB:VVVVVVVV:PPPPPPPP line.
bool ParseHidId(const std::string& uevent, std::uint16_t* bus, std::uint16_t* vendor,
                std::uint16_t* product);

// What tells one device from another: the USB device's sysfs folder for an
// interface on USB, shared by all its interfaces; the node for any other.
std::string DeviceIdentity(const InterfaceInfo& info);

// The device path presented for a node.
std::string DevicePath(const InterfaceInfo& info);

// The node ("hidraw3") named by a device path, case ignored; nothing when the
// path is not one DevicePath makes.
std::optional<std::string> NodeFromDevicePath(const std::string& path);

}  // namespace hidraw
}  // namespace OrvaneHID::platform
