// Text conversions through the system's ANSI code page, as every narrow
// Windows call takes its text.
#include <windows.h>

#include "platform/hid_platform.h"

namespace OrvaneHID::platform {

wchar_t AnsiByteToWide(std::uint8_t byte) {
  const char in = static_cast<char>(byte);
  wchar_t out = 0;
  // Anything but exactly one wide character counts as a failed conversion.
  if (MultiByteToWideChar(CP_ACP, 0, &in, 1, &out, 1) != 1) return L'?';
  return out;
}

bool WideToAnsiByte(wchar_t ch, std::uint8_t* byte) {
  char out[4] = {};
  BOOL usedDefault = FALSE;
  // The flag stops the system from substituting a similar-looking character, and usedDefault
  // reports its replacement character, so a character without an exact byte is refused.
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &ch, 1, out, sizeof out, nullptr,
                                    &usedDefault);
  // A character that takes two bytes in the code page is refused too; *byte is then left
  // untouched.
  if (n != 1 || usedDefault) return false;
  *byte = static_cast<std::uint8_t>(out[0]);
  return true;
}

std::string WideToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // The first call only measures, the second fills. The explicit length keeps embedded nulls and
  // adds no terminator. Unlike WideToAnsiByte, characters without an exact match are replaced, not
  // refused.
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring AnsiToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  // A failed conversion looks the same to the caller as empty text.
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, &out[0], n);
  return out;
}

}  // namespace OrvaneHID::platform
