// Linux has no system narrow code page; bytes map to the code points of the
// same value (Latin-1), so 1-127 keep their value and every byte round-trips.
#include "platform/hid_platform.h"

namespace OrvaneHID::platform {

wchar_t AnsiByteToWide(std::uint8_t byte) { return static_cast<wchar_t>(byte); }

bool WideToAnsiByte(wchar_t ch, std::uint8_t* byte) {
  if (ch < 0 || ch > 0xFF) return false;
  *byte = static_cast<std::uint8_t>(ch);
  return true;
}

std::string WideToAnsi(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t ch : text) {
    std::uint8_t b = '?';
    WideToAnsiByte(ch, &b);
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::wstring AnsiToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (char ch : text) out.push_back(AnsiByteToWide(static_cast<std::uint8_t>(ch)));
  return out;
}

}  // namespace OrvaneHID::platform
