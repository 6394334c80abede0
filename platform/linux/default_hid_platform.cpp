// The HID platform a Linux process uses unless another one is installed: the
// system's hidraw devices. With none present it is an empty bus.
#include "platform/hid_platform.h"
#include "platform/linux/hidraw_platform.h"

namespace OrvaneHID::platform {

HidPlatform& BuiltInHidPlatform() {
  // Never destroyed: threads may still use it while the process exits.
  static HidrawPlatform* const bus = new HidrawPlatform("/sys", "/dev");
  return *bus;
}

}  // namespace OrvaneHID::platform
