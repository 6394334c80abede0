// The reader's document framing: every document it sends is FS STX, the
// text, ETX GS. One read may bring several documents, or only part of one;
// these functions find the documents in a text. Pure functions over the text,
// with no platform or object state. tests/reader/documents_test.cpp holds them.
#pragma once

#include <cstddef>
#include <vector>

#include "common/orvane_types.h"
#include "wire/reports.h"

namespace OrvaneHID::framing {

// The framing bytes as the characters a read's text holds them.
constexpr wchar_t kFS = wire::kFs, kSTX = wire::kStx, kETX = wire::kEtx, kGS = wire::kGs;

// A text cut into the pieces that are delivered one by one.
struct Pieces {
  // In order: each framed document, from its lead-in (FS STX) through the
  // first lead-out (ETX GS) after it, framing kept; and each run of text
  // outside any frame, as it came.
  std::vector<Text> complete;
  // The end of the text that may still grow into a document: a lead-in whose
  // lead-out has not come yet, with what followed it, or a last FS that may
  // be the first half of a lead-in. Empty when the text ends outside a frame.
  Text open;
};

// Cuts text into documents. Joining the pieces, complete then open, gives the
// text back unchanged: nothing is dropped.
Pieces SplitDocuments(const Text& text);

// True when text ends with a lead-out that closes a frame, with no frame
// left open: the last document of the text is whole.
bool EndsWithWholeDocument(const Text& text);

// EndsWithWholeDocument(held + text) for a text that grows, as a read's
// does, without joining or scanning again what it already saw: each call
// looks only at what text gained since the last.
class FrameScanner {
 public:
  // After `held`, the open end of the text before (SplitDocuments' open),
  // or, with `heldIsFramed` false, text outside any frame.
  FrameScanner(const Text& held, bool heldIsFramed);
  bool EndsWithWholeDocument(const Text& text);

 private:
  bool inFrame_;
  bool closed_ = false;  // the last character ended a frame
  wchar_t last_;
  std::size_t scanned_ = 0;
};

// Where the rest of a document whose start is gone ends in text: just after
// its first lead-out, or at a lead-in that comes first (the next document's).
// npos when neither is in text.
std::size_t EndOfTail(const Text& text);

// Where the document that text starts (with its lead-in) ends: just after the
// first lead-out after the lead-in; npos when it has not come.
std::size_t EndOfFrame(const Text& text);

// Removes the lead-in at the start and the lead-out at the end, each only if
// it is there, each at most once.
void StripFraming(Text& text);

}  // namespace OrvaneHID::framing
