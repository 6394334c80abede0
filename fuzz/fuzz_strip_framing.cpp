// StripFraming on any text: at most one lead-in (FS STX) off the front and
// one lead-out (ETX GS) off the back, each tested on its own, nothing inside
// touched. Bytes map to characters one to one, except that 0xFF takes the
// next two bytes as one character, so characters beyond one byte occur too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "reader/clsLKM260.h"

namespace {

orvane::Text Characters(const std::uint8_t* data, std::size_t size) {
  orvane::Text text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      text.push_back(static_cast<wchar_t>(data[i + 1] << 8 | data[i + 2]));
      i += 2;
    } else {
      text.push_back(static_cast<wchar_t>(data[i]));
    }
  }
  return text;
}

orvane::Text Reference(orvane::Text t) {
  if (t.size() >= 2 && t[0] == 28 && t[1] == 2) t.erase(0, 2);
  if (t.size() >= 2 && t[t.size() - 2] == 3 && t[t.size() - 1] == 29) t.erase(t.size() - 2);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvane::Text input = Characters(data, size);
  orvane::Text text = input;
  orvane::clsLKM260::StripFraming(text);
  if (text != Reference(input)) std::abort();
  return 0;
}
