// StripFraming on any text: at most one lead-in (FS STX) off the front and
// one lead-out (ETX GS) off the back, each tested on its own, nothing inside
// touched. Bytes map to characters one to one, except that 0xFF takes the
// next two bytes as one character, so characters beyond one byte occur too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_text.h"
#include "reader/clsLKM260.h"

namespace {

using fuzz::Characters;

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
