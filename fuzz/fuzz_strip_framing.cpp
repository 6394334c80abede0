// StripFraming on any text: at most one lead-in (FS STX) off the front and
// one lead-out (ETX GS) off the back, each tested on its own, nothing inside
// touched. SplitDocuments on the same text: its pieces, joined, give the text
// back, each whole piece is one frame or a run outside any, and what stays
// open starts a frame or is a last FS. Bytes map to characters one to one, except that 0xFF takes
// the next two bytes as one character, so characters beyond one byte occur too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_text.h"
#include "reader/clsLKM260.h"
#include "wire/document_framing.h"

namespace {

using fuzz::Characters;

OrvaneHID::Text Reference(OrvaneHID::Text t) {
  if (t.size() >= 2 && t[0] == 28 && t[1] == 2) t.erase(0, 2);
  if (t.size() >= 2 && t[t.size() - 2] == 3 && t[t.size() - 1] == 29) t.erase(t.size() - 2);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const OrvaneHID::Text input = Characters(data, size);
  OrvaneHID::Text text = input;
  OrvaneHID::clsLKM260::StripFraming(text);
  if (text != Reference(input)) std::abort();

  const OrvaneHID::framing::Pieces pieces = OrvaneHID::framing::SplitDocuments(input);
  OrvaneHID::Text joined;
  for (const OrvaneHID::Text& piece : pieces.complete) {
    if (piece.empty()) std::abort();
    const bool framed = piece.size() >= 2 && piece[0] == 28 && piece[1] == 2;
    // A frame ends at its first lead-out; a run outside holds no lead-in.
    const std::size_t leadOut = piece.find(OrvaneHID::Text{3, 29}, framed ? 2 : 0);
    if (framed && leadOut != piece.size() - 2) std::abort();
    if (!framed && piece.find(OrvaneHID::Text{28, 2}) != OrvaneHID::Text::npos) std::abort();
    joined += piece;
  }
  const OrvaneHID::Text& open = pieces.open;
  if (!open.empty() && open != OrvaneHID::Text{28} &&
      !(open.size() >= 2 && open[0] == 28 && open[1] == 2))
    std::abort();
  if (joined + open != input) std::abort();
  return 0;
}
