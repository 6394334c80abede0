// What the reader and the transport do with input and output reports, written
// out once more from the report layouts, for the suites to predict results
// without asking the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/orvane_types.h"
#include "platform/hid_platform.h"
#include "transport/modHidAPIs.h"

namespace robust {

namespace platform = OrvaneHID::platform;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

using Bytes = std::vector<std::uint8_t>;

// Decodes the reads of one ReadData call: the receive buffer persists across
// the reads of the call, decoding writes each block's count back into it, and
// the CR/LF rule runs across blocks and reads.
class ReferenceDecoder {
 public:
  // Returns the ready bit of the read.
  bool Decode(const Bytes& read) {
    const std::size_t n = std::min<std::size_t>(read.size(), 64);
    if (n) std::memcpy(buffer_, read.data(), n);
    const bool ready = (buffer_[1] & 0x80) != 0;
    for (std::size_t p = 0; p < n; p += 9) {
      const int count = buffer_[p + 1] & 7;
      buffer_[p + 1] = static_cast<std::uint8_t>(count);
      for (int k = 2; k <= count + 1; ++k) {
        const std::uint8_t b = buffer_[p + k];
        if (b == 0) continue;
        if (cr_ && b != 10) text_.push_back(L'\n');
        cr_ = b == 13;
        text_.push_back(platform::AnsiByteToWide(b));
      }
    }
    return ready;
  }
  const OrvaneHID::Text& Text() const { return text_; }

 private:
  std::uint8_t buffer_[66] = {};
  bool cr_ = false;
  OrvaneHID::Text text_;
};

// FS STX off the front and ETX GS off the back, each at most once.
inline OrvaneHID::Text Stripped(OrvaneHID::Text t) {
  if (t.size() >= 2 && t[0] == 28 && t[1] == 2) t.erase(0, 2);
  if (t.size() >= 2 && t[t.size() - 2] == 3 && t[t.size() - 1] == 29) t.erase(t.size() - 2);
  return t;
}

// A read cut into the documents delivered one by one: each FS STX through
// the first ETX GS after it, and each run of text between them; `open` is a
// frame whose ETX GS has not come (or a last FS), held for the next read.
struct SplitText {
  std::vector<OrvaneHID::Text> whole;
  OrvaneHID::Text open;
};
inline SplitText Split(const OrvaneHID::Text& t) {
  SplitText out;
  auto leadIn = [&](std::size_t i) { return i + 1 < t.size() && t[i] == 28 && t[i + 1] == 2; };
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t j = i;
    if (leadIn(i)) {
      j = i + 2;
      while (j + 1 < t.size() && !(t[j] == 3 && t[j + 1] == 29)) ++j;
      if (j + 1 >= t.size()) break;  // no lead-out: open from i
      j += 2;
    } else {
      while (j < t.size() && !leadIn(j) && !(j + 1 == t.size() && t[j] == 28)) ++j;
      if (j == i) break;  // a last FS: open
    }
    out.whole.push_back(t.substr(i, j - i));
    i = j;
  }
  out.open = t.substr(i);
  return out;
}

// The text a document's bytes become after decoding and the framing strip,
// as the client receives it: an LF after every bare CR.
inline OrvaneHID::Text Delivered(const std::string& documentText) {
  OrvaneHID::Text out;
  bool cr = false;
  for (unsigned char b : documentText) {
    if (b == 0) continue;
    if (cr && b != 10) out.push_back(L'\n');
    cr = b == 13;
    out.push_back(platform::AnsiByteToWide(b));
  }
  return out;
}

// The output report for a payload with the host-enable flag; empty when none
// is written.
inline Bytes OutputReport(bool enabled, const Bytes& payload) {
  Bytes r(8, 0);
  r[0] = 2;
  r[1] = enabled ? 0x80 : 0;
  if (payload.empty()) return Bytes();
  if (payload.size() == 1 && payload[0] == 0) return r;
  const std::size_t control = r[1] + payload.size();
  if (control > 255) return Bytes();
  r[1] = static_cast<std::uint8_t>(control);
  for (std::size_t i = 0; i < payload.size() && i < 6; ++i) r[2 + i] = payload[i];
  return r;
}

// The device's input reports for a document: the text framed, cut into
// blocks of perBlock text bytes and reports of perReport blocks, with the
// ready bit in every count byte.
inline std::vector<Bytes> DocumentReports(const std::string& text, bool framed,
                                          std::size_t perBlock, std::size_t perReport, bool ready) {
  Bytes bytes;
  if (framed) bytes = {28, 2};
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (framed) bytes.insert(bytes.end(), {3, 29});
  std::vector<Bytes> reports;
  std::size_t next = 0;
  while (next < bytes.size()) {
    Bytes r(64, 0);
    r[0] = 1;
    for (std::size_t block = 0; block < perReport && next < bytes.size(); ++block) {
      const std::size_t n = std::min(perBlock, bytes.size() - next);
      r[block * 9 + 1] = static_cast<std::uint8_t>(n | (ready ? 0x80 : 0));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), n, r.begin() + block * 9 + 2);
      next += n;
    }
    reports.push_back(r);
  }
  return reports;
}

// The longest gap, up to gapMs, between the reports of a document that one
// poll still reads whole: ReadData stops reading once it has read for its cap,
// and the poll's read may have begun up to one 100 ms wait before the first
// report came.
inline std::uint32_t GapWithinOneRead(std::size_t reports, std::uint32_t gapMs) {
  constexpr std::uint32_t kBudgetMs = modHidAPIs::kMaxReadMs - 100 - 20;
  if (reports < 2) return gapMs;
  return std::min<std::uint32_t>(gapMs, kBudgetMs / static_cast<std::uint32_t>(reports - 1));
}

inline Bytes StatusInputReport(bool ready) {
  Bytes r(64, 0);
  r[0] = 1;
  r[1] = ready ? 0x80 : 0;
  return r;
}

}  // namespace robust
