// orvane-uhid-device: another HID device beside the reader, made through
// uhid: a keyboard's IDs (046d:c52b) and report descriptor, so the kernel
// gives it a hidraw node. It lives until the program gets SIGTERM or SIGINT.
//   orvane-uhid-device
// Prints "ready" once the device is created.
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

bool Send(int fd, const uhid_event& event) {
  return ::write(fd, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

}  // namespace

int main() {
  // A keyboard's modifier byte: enough for hid-generic to take it.
  static const unsigned char kDescriptor[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05,
                                              0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                                              0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81,
                                              0x02, 0xC0};
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("orvane-uhid-device: /dev/uhid");
    return 1;
  }
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof(create.u.create2.name),
                "%s", "other keyboard");
  create.u.create2.rd_size = sizeof(kDescriptor);
  std::memcpy(create.u.create2.rd_data, kDescriptor, sizeof(kDescriptor));
  create.u.create2.bus = 3;  // USB
  create.u.create2.vendor = 0x046D;
  create.u.create2.product = 0xC52B;
  if (!Send(fd, create)) {
    std::perror("orvane-uhid-device: create");
    return 1;
  }
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  std::printf("ready\n");
  std::fflush(stdout);
  // The kernel's events (start, open, close) are read and let be.
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      uhid_event event{};
      if (::read(fd, &event, sizeof(event)) < 0) break;
    }
  }
  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  Send(fd, destroy);
  ::close(fd);
  return 0;
}
