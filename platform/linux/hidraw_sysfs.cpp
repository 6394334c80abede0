#include "platform/linux/hidraw_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/hid_platform.h"

namespace OrvaneHID::platform {
namespace hidraw {

namespace fs = std::filesystem;

namespace {

constexpr char kNodePrefix[] = "hidraw";

thread_local std::uint64_t t_shortages = 0;  // opens that found no descriptor free

// openat(2) of name relative to the folder open on dir (AT_FDCWD: the working
// folder), close-on-exec and at 3 or above, for the reason OpenDescriptor
// gives.
int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int result = fd;
  if (fd >= 0 && fd <= STDERR_FILENO) {
    result = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  if (result < 0 && (errno == EMFILE || errno == ENFILE)) ++t_shortages;
  return result;
}

// A sysfs attribute, relative to the folder open on dir (AT_FDCWD: to the
// working folder). An attribute is at most a page, and sysfs hands it over in
// one read: a read that does not fill the buffer has had it all.
bool ReadAttribute(int dir, const char* name, std::string* text) {
  const int fd = OpenAt(dir, name, O_RDONLY);
  if (fd < 0) return false;
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof(chunk))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof(chunk)) break;
  }
  ::close(fd);
  if (n < 0) return false;
  *text = std::move(all);
  return true;
}

// The names in a folder, read through a descriptor of our own.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  const int fd = OpenDescriptor(folder.string(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// A sysfs attribute holding one number, such as bInterfaceNumber ("01") or
// bNumInterfaces (" 2").
bool ReadNumber(int dir, const char* name, int base, long* value) {
  std::string text;
  if (!ReadAttribute(dir, name, &text)) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, base);
  if (end == text.c_str()) return false;
  *value = v;
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "hidraw12" -> 12, or -1 when the name is not a node name.
long NodeNumber(const std::string& node) {
  const std::string prefix = kNodePrefix;
  if (node.size() <= prefix.size() || node.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = node.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::strtol(digits.c_str(), nullptr, 10);
}

// Adds what the USB interface above the HID device open on hidDevice tells:
// the interface number, whether the device is composite, its release number.
// The kernel resolves ".." from the folder a link leads to, so the folders
// above need no resolving of links here.
void ReadUsbFacts(int hidDevice, InterfaceInfo* info) {
  long number = 0;
  if (!ReadNumber(hidDevice, "../bInterfaceNumber", 16, &number)) return;
  info->interfaceNumber = static_cast<int>(number);
  struct stat usbDevice {};
  if (::fstatat(hidDevice, "../..", &usbDevice, 0) == 0) info->usbDevice = usbDevice.st_ino;
  long count = 0;
  if (ReadNumber(hidDevice, "../../bNumInterfaces", 10, &count)) info->composite = count > 1;
  long release = 0;
  if (ReadNumber(hidDevice, "../../bcdDevice", 16, &release))
    info->version = static_cast<std::uint16_t>(release);
}

// The facts of a node's HID device, from its folder open on hidDevice.
std::optional<InterfaceInfo> ReadInterfaceAt(int hidDevice, const std::string& node) {
  std::string uevent;
  InterfaceInfo info;
  info.node = node;
  if (!ReadAttribute(hidDevice, "uevent", &uevent) ||
      !ParseHidId(uevent, &info.bus, &info.vendorId, &info.productId))
    return std::nullopt;
  ReadUsbFacts(hidDevice, &info);
  return info;
}

std::string NodeFolder(const std::string& sysfsRoot, const std::string& node) {
  return sysfsRoot + "/class/hidraw/" + node;
}

}  // namespace

int OpenDescriptor(const std::string& path, int flags) {
  return OpenAt(AT_FDCWD, path.c_str(), flags);
}

DescriptorShortage::DescriptorShortage() : start_(t_shortages) {}

bool DescriptorShortage::Seen() const { return t_shortages != start_; }

bool ParseHidId(const std::string& uevent, std::uint16_t* bus, std::uint16_t* vendor,
                std::uint16_t* product) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "HID_ID=") != 0) continue;
    unsigned int b = 0, v = 0, p = 0;
    if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &b, &v, &p) != 3) return false;
    *bus = static_cast<std::uint16_t>(b);
    *vendor = static_cast<std::uint16_t>(v);
    *product = static_cast<std::uint16_t>(p);
    return true;
  }
  return false;
}

std::optional<InterfaceInfo> ReadInterface(const std::string& sysfsRoot, const std::string& node) {
  if (NodeNumber(node) < 0) return std::nullopt;
  const int hidDevice =
      OpenDescriptor(NodeFolder(sysfsRoot, node) + "/device", O_PATH | O_DIRECTORY);
  if (hidDevice < 0) return std::nullopt;
  auto info = ReadInterfaceAt(hidDevice, node);
  ::close(hidDevice);
  return info;
}

std::optional<NodeFacts> ReadNodeFacts(const std::string& sysfsRoot, const std::string& node) {
  if (NodeNumber(node) < 0) return std::nullopt;
  const int folder = OpenDescriptor(NodeFolder(sysfsRoot, node), O_PATH | O_DIRECTORY);
  if (folder < 0) return std::nullopt;
  std::optional<NodeFacts> facts;
  struct stat st {};
  int hidDevice = -1;
  if (::fstat(folder, &st) == 0 &&
      (hidDevice = OpenAt(folder, "device", O_PATH | O_DIRECTORY)) >= 0) {
    if (auto info = ReadInterfaceAt(hidDevice, node)) {
      facts = NodeFacts{*info, std::string(), st.st_ino};
      std::string dev;
      if (ReadAttribute(folder, "dev", &dev))
        facts->deviceNumber = dev.substr(0, dev.find_first_of(" \n"));
    }
    ::close(hidDevice);
  }
  ::close(folder);
  return facts;
}

bool NodeStillListed(const std::string& sysfsRoot, const NodeFacts& facts) {
  struct stat st {};
  return ::stat(NodeFolder(sysfsRoot, facts.info.node).c_str(), &st) == 0 &&
         st.st_ino == facts.folderId;
}

std::vector<InterfaceInfo> ListInterfaces(const std::string& sysfsRoot) {
  std::vector<std::pair<long, std::string>> nodes;
  for (const std::string& name : FolderNames(fs::path(sysfsRoot) / "class" / "hidraw")) {
    const long number = NodeNumber(name);
    if (number >= 0) nodes.emplace_back(number, name);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<InterfaceInfo> list;
  for (const auto& n : nodes)
    if (auto info = ReadInterface(sysfsRoot, n.second)) list.push_back(*info);
  // Each interface goes where its device's first one is; the rest of the
  // order stays that of the node numbers.
  std::vector<std::pair<std::size_t, InterfaceInfo>> placed;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t first = i;
    for (std::size_t j = 0; j < i && first == i; ++j)
      if (list[i].usbDevice != 0 && placed[j].second.usbDevice == list[i].usbDevice) first = j;
    placed.emplace_back(first, std::move(list[i]));
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first
                              : a.second.interfaceNumber < b.second.interfaceNumber;
  });
  list.clear();
  for (auto& p : placed) list.push_back(std::move(p.second));
  return list;
}

std::string DeviceIdentity(const InterfaceInfo& info) {
  return info.usbDevice != 0 ? "usb:" + std::to_string(info.usbDevice) : "hid:" + info.node;
}

std::string DevicePath(const InterfaceInfo& info) {
  char ids[40];
  std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", info.vendorId, info.productId);
  std::string path = std::string("\\\\?\\hid#") + ids;
  // The system names the interface only on composite devices.
  if (info.composite && info.interfaceNumber >= 0) {
    char mi[16];
    std::snprintf(mi, sizeof(mi), "&mi_%02x", static_cast<unsigned>(info.interfaceNumber) & 0xFF);
    path += mi;
  }
  return path + "#" + info.node + "#" + kHidInterfaceClassText;
}

std::optional<std::string> NodeFromDevicePath(const std::string& path) {
  const std::string p = Lower(path);
  const std::string head = "\\\\?\\hid#";
  if (p.compare(0, head.size(), head) != 0) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(p.substr(head.size()));
  while (std::getline(in, part, '#')) parts.push_back(part);
  if (parts.size() != 3 || parts[2] != kHidInterfaceClassText || NodeNumber(parts[1]) < 0)
    return std::nullopt;
  return parts[1];
}

}  // namespace hidraw
}  // namespace OrvaneHID::platform
