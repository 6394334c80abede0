// The errno-to-error-code tables of the hidraw platform; no other logic.
#include "platform/linux/hidraw_errors.h"

#include <cerrno>

#include "platform/hid_platform.h"

namespace OrvaneHID::platform {
namespace hidraw {

std::uint32_t ErrorFromOpenErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBUSY:
      return kErrorSharingViolation;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    default:
      return kErrorGenFailure;
  }
}

std::uint32_t ErrorFromIoErrno(int e) {
  switch (e) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case EPIPE:
      return kErrorDeviceNotConnected;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
    case EFAULT:
      return kErrorInvalidParameter;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace hidraw
}  // namespace OrvaneHID::platform
