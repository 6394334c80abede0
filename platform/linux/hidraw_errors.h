// What the system's errno values become as the platform's error codes, for
// opens and for reads and writes. Internal to platform/linux.
#pragma once

#include <cstdint>

namespace OrvaneHID::platform {
namespace hidraw {

std::uint32_t ErrorFromOpenErrno(int e);
// hidraw answers EIO to a read and ENODEV to a write once its device is gone.
std::uint32_t ErrorFromIoErrno(int e);

}  // namespace hidraw
}  // namespace OrvaneHID::platform
