// WriteFile on the hidraw platform: one whole output report, written at
// once (hidraw returns once the device has taken it), its completion record
// and event set before the call returns. Reads are in hidraw_overlapped_read.cpp.
#include <unistd.h>

#include <cerrno>

#include "platform/linux/hidraw_errors.h"
#include "platform/linux/hidraw_objects.h"

namespace OrvaneHID::platform {

using hidraw::ErrorFromIoErrno;
using hidraw::SetStatus;

bool HidrawPlatform::WriteFile(Handle h, const void* buffer, std::uint32_t size,
                               std::uint32_t* written, Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (written) *written = 0;
  if (!file->writes) return Fail(kErrorAccessDenied);
  // One whole output report, led by its ID, or by 0 when the device does not
  // number its output reports; hidraw takes it in that same layout.
  const hidraw::ReportKind& out = file->layout.output;
  if (out.byteLength == 0) return Fail(kErrorInvalidFunction);
  const std::uint8_t lead = *static_cast<const std::uint8_t*>(buffer);
  if (size != out.byteLength || (out.numbered ? !out.ids.test(lead) : lead != 0))
    return Fail(kErrorInvalidParameter);
  auto event = FindEventOf(overlapped);
  if (event) event->Reset();
  // hidraw returns from a write once the device has taken the report.
  ssize_t n;
  do {
    n = ::write(file->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  const std::uint32_t error = n < 0 ? ErrorFromIoErrno(errno) : kErrorSuccess;
  if (overlapped) {
    overlapped->InternalHigh = n < 0 ? 0 : static_cast<std::uintptr_t>(n);
    SetStatus(overlapped, StatusFromError(error));
  }
  if (event) event->Set();
  if (n < 0) return Fail(error);
  if (written) *written = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace OrvaneHID::platform
