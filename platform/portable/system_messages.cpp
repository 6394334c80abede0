#include "platform/system_messages.h"

#include <cstring>

#include "platform/hid_platform.h"

namespace OrvaneHID::platform {
namespace {

constexpr std::uint32_t kErrorMessageNotFound = 317;

const char* SystemMessageText(std::uint32_t code) {
  static const struct {
    std::uint32_t code;
    const char* text;
  } kMessages[] = {
      {0, "The operation completed successfully.\r\n"},
      {1, "Incorrect function.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {4, "The system cannot open the file.\r\n"},
      {5, "Access is denied.\r\n"},
      {6, "The handle is invalid.\r\n"},
      {8, "Not enough memory resources are available to process this command.\r\n"},
      {21, "The device is not ready.\r\n"},
      {31, "A device attached to the system is not functioning.\r\n"},
      {32, "The process cannot access the file because it is being used by another process.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {258, "The wait operation timed out.\r\n"},
      {259, "No more data is available.\r\n"},
      {995,
       "The I/O operation has been aborted because of either a thread exit or an application "
       "request.\r\n"},
      {996, "Overlapped I/O event is not in a signaled state.\r\n"},
      {997, "Overlapped I/O operation is in progress.\r\n"},
      {1167, "The device is not connected.\r\n"},
      {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
      {1460, "This operation returned because the timeout period expired.\r\n"},
      {1784, "The supplied user buffer is not valid for the requested operation.\r\n"},
  };
  // The codes in the table are unique, so the order of its rows does not change the answer.
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

}  // namespace

std::uint32_t FormatSystemMessage(std::uint32_t flags, std::uint32_t code, char* buffer,
                                  std::uint32_t size, std::uint32_t* error) {
  // Other flag bits are not looked at and change nothing.
  if (!(flags & kFormatMessageFromSystem) || !buffer) {
    *error = kErrorInvalidParameter;
    return 0;
  }
  const char* text = SystemMessageText(code);
  if (!text) {
    *error = kErrorMessageNotFound;
    return 0;
  }
  const auto n = static_cast<std::uint32_t>(std::strlen(text));
  // n leaves out the terminator, so one more character is needed: code 5 has 19 characters, fits a
  // size of 20 and fails with 19. Nothing is written to buffer on failure.
  if (n + 1 > size) {
    *error = kErrorInsufficientBuffer;
    return 0;
  }
  // The copy includes the terminator, the returned count does not.
  std::memcpy(buffer, text, n + 1);
  return n;
}

}  // namespace OrvaneHID::platform
