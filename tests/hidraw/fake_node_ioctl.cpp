// Preloaded into a real program run on the fake system (tool_test.cpp): the
// fake nodes are FIFOs and terminals, which know no hidraw ioctls, so the IDs
// and report descriptor queries on a /dev/hidrawN are answered from the
// node's sysfs entry, as the kernel answers them from the device. Every
// other ioctl goes to the system.
#include <dlfcn.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The node ("hidraw3") a descriptor is open on, or "" when it is no node.
std::string NodeOf(int fd) {
  char target[4096] = {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(self.c_str(), target, sizeof(target) - 1) < 0) return std::string();
  const std::string path(target), prefix = "/dev/hidraw";
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(5) : std::string();
}

bool ReadSys(const std::string& node, const char* file, std::string* text) {
  std::ifstream in("/sys/class/hidraw/" + node + "/device/" + file, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Answer(const std::string& node, unsigned long request, void* arg) {
  std::string text;
  if (request == HIDIOCGRAWINFO) {
    unsigned bus = 0, vendor = 0, product = 0;
    const auto at = ReadSys(node, "uevent", &text) ? text.find("HID_ID=") : std::string::npos;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at + 7, "%x:%x:%x", &bus, &vendor, &product) != 3) {
      errno = ENODEV;
      return -1;
    }
    auto* info = static_cast<hidraw_devinfo*>(arg);
    info->bustype = bus;
    info->vendor = static_cast<__s16>(vendor);
    info->product = static_cast<__s16>(product);
    return 0;
  }
  if (!ReadSys(node, "report_descriptor", &text)) {
    errno = ENODEV;
    return -1;
  }
  if (request == HIDIOCGRDESCSIZE) {
    *static_cast<int*>(arg) = static_cast<int>(text.size());
    return 0;
  }
  auto* d = static_cast<hidraw_report_descriptor*>(arg);
  if (d->size > sizeof(d->value) || d->size > text.size()) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(d->value, text.data(), d->size);
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == HIDIOCGRAWINFO || request == HIDIOCGRDESCSIZE || request == HIDIOCGRDESC) {
    const std::string node = NodeOf(fd);
    if (!node.empty()) return Answer(node, request, arg);
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}
