#include "wire/document_framing.h"

namespace OrvaneHID::framing {
namespace {

bool PairAt(const Text& text, std::size_t i, wchar_t first, wchar_t second) {
  return i + 1 < text.size() && text[i] == first && text[i + 1] == second;
}

// The position of the next pair at or after i, or npos.
std::size_t FindPair(const Text& text, std::size_t i, wchar_t first, wchar_t second) {
  for (; i + 1 < text.size(); ++i)
    if (text[i] == first && text[i + 1] == second) return i;
  return Text::npos;
}

}  // namespace

Pieces SplitDocuments(const Text& text) {
  Pieces out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (PairAt(text, i, kFS, kSTX)) {
      const std::size_t leadOut = FindPair(text, i + 2, kETX, kGS);
      if (leadOut == Text::npos) {
        out.open = text.substr(i);
        return out;
      }
      out.complete.push_back(text.substr(i, leadOut + 2 - i));
      i = leadOut + 2;
      continue;
    }
    std::size_t next = FindPair(text, i, kFS, kSTX);
    if (next == Text::npos) {
      // A last FS may be the first half of a lead-in that the next read ends.
      next = text.back() == kFS ? text.size() - 1 : text.size();
      if (next == i) {
        out.open = text.substr(i);
        return out;
      }
    }
    out.complete.push_back(text.substr(i, next - i));
    i = next;
  }
  return out;
}

bool EndsWithWholeDocument(const Text& text) {
  const std::size_t n = text.size();
  // Cheap test first: it runs after every report of a document.
  if (n < 4 || text[n - 2] != kETX || text[n - 1] != kGS) return false;
  const Pieces pieces = SplitDocuments(text);
  return pieces.open.empty() && !pieces.complete.empty() &&
         PairAt(pieces.complete.back(), 0, kFS, kSTX);
}

FrameScanner::FrameScanner(const Text& held, bool heldIsFramed)
    : inFrame_(heldIsFramed && PairAt(held, 0, kFS, kSTX)), last_(held.empty() ? 0 : held.back()) {}

bool FrameScanner::EndsWithWholeDocument(const Text& text) {
  for (; scanned_ < text.size(); ++scanned_) {
    const wchar_t c = text[scanned_];
    closed_ = false;
    if (!inFrame_ && last_ == kFS && c == kSTX) {
      inFrame_ = true;
      // The STX is no half of a lead-out.
      last_ = 0;
      continue;
    }
    if (inFrame_ && last_ == kETX && c == kGS) {
      inFrame_ = false;
      closed_ = true;
      last_ = 0;
      continue;
    }
    last_ = c;
  }
  return closed_;
}

std::size_t EndOfTail(const Text& text) {
  const std::size_t leadOut = FindPair(text, 0, kETX, kGS);
  const std::size_t leadIn = FindPair(text, 0, kFS, kSTX);
  if (leadIn != Text::npos && (leadOut == Text::npos || leadIn < leadOut)) return leadIn;
  return leadOut == Text::npos ? Text::npos : leadOut + 2;
}

std::size_t EndOfFrame(const Text& text) {
  const std::size_t leadOut = FindPair(text, 2, kETX, kGS);
  return leadOut == Text::npos ? Text::npos : leadOut + 2;
}

void StripFraming(Text& text) {
  if (PairAt(text, 0, kFS, kSTX)) text.erase(0, 2);
  const std::size_t n = text.size();
  if (n >= 2 && text[n - 2] == kETX && text[n - 1] == kGS) text.erase(n - 2);
}

}  // namespace OrvaneHID::framing
