// Command text through the encoder into output reports, and raw payloads
// through the report builder. The payload and the one 8-byte report written
// (or none) are checked against an encoder and a report builder written here
// from the token table and the report layout.
//
// Input: byte 0 holds the mode bits (bit 0 token parsing, bit 1 host-enable
// flag, bit 2 raw payload, bit 4 reply awaited); byte 1 the low byte of the
// flag value; the rest is the text (0xFF takes the next two bytes as one
// character) or the raw payload. Texts near the 32,767-character limit cost
// too much per run to fuzz; tests/robust/encoder_limits_test.cpp covers that edge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "fuzz/script_platform.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, 8>;

using fuzz::Characters;

// Characters from a 1-based position, fewer at the end.
OrvaneHID::Text Mid(const OrvaneHID::Text& t, long position, long count) {
  if (position < 1 || position > static_cast<long>(t.size())) return OrvaneHID::Text();
  return t.substr(static_cast<std::size_t>(position - 1), static_cast<std::size_t>(count));
}

bool IsAmpersandH(const OrvaneHID::Text& two) {
  return two.size() == 2 && two[0] == L'&' && (two[1] == L'H' || two[1] == L'h');
}

bool IsTwoDigits(const OrvaneHID::Text& two) {
  return two.size() == 2 && two[0] >= L'0' && two[0] <= L'9' && two[1] >= L'0' && two[1] <= L'9';
}

std::optional<Bytes> ReferenceEncode(const OrvaneHID::Text& text, bool parse) {
  const long kMax = 32767;
  if (static_cast<long>(text.size()) > kMax) return std::nullopt;
  Bytes out;
  long position = 1;
  const long length = static_cast<long>(text.size());
  while (position <= length) {
    long next = position + 1;
    std::optional<std::uint8_t> byte;
    if (parse) {
      const OrvaneHID::Text three = Mid(text, position, 3);
      if (three == L"ESC") byte = 27;
      if (three == L"BEL") byte = 7;
      if (three == L"NAK") byte = 21;
      if (byte) {
        next = position + 3;
      } else {
        if (position + 2 > kMax) return std::nullopt;
        const OrvaneHID::Text digits = Mid(text, position + 2, 2);
        if (IsAmpersandH(Mid(text, position, 2)) && IsTwoDigits(digits)) {
          byte = static_cast<std::uint8_t>((digits[0] - L'0') * 16 + (digits[1] - L'0'));
          next = position + 4;
        }
      }
    }
    if (!byte) {
      std::uint8_t b = 0;
      if (!platform::WideToAnsiByte(text[static_cast<std::size_t>(position - 1)], &b))
        return std::nullopt;
      byte = b;
    }
    if (next > kMax) return std::nullopt;
    out.push_back(*byte);
    position = next;
  }
  return out;
}

std::optional<Report> ReferenceReport(const Bytes& payload, bool enabled) {
  if (payload.empty()) return std::nullopt;
  Report r{2, static_cast<std::uint8_t>(enabled ? 0x80 : 0), 0, 0, 0, 0, 0, 0};
  if (payload.size() == 1 && payload[0] == 0) return r;
  const std::size_t control = r[1] + payload.size();
  if (control > 255) return std::nullopt;
  r[1] = static_cast<std::uint8_t>(control);
  for (std::size_t i = 0; i < payload.size() && i < 6; ++i) r[2 + i] = payload[i];
  return r;
}

void CheckWritten(const fuzzing::ScriptPlatform& p, const std::optional<Report>& expected) {
  if (expected.has_value() != (p.reports.size() == 1)) std::abort();
  if (p.reports.size() > 1) std::abort();
  if (expected && p.reports[0] != *expected) std::abort();
  if (p.openEvents != 0) std::abort();  // each write releases its event
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool parse = data[0] & 1;
  const bool raw = data[0] & 4;
  const bool await = data[0] & 16;
  // Any non-zero 16-bit value sets the flag.
  const OrvaneHID::Boolean flag =
      (data[0] & 2) ? static_cast<OrvaneHID::Boolean>(data[1] | 0x100) : OrvaneHID::kFalse;

  fuzzing::ScriptPlatform p;
  fuzzing::OpenTransport transport(p);
  transport.State().mblnReaderEnabled = flag;

  if (raw) {
    const Bytes payload(data + 2, data + size);
    modHidAPIs::writedatawithdata(payload);
    CheckWritten(p, ReferenceReport(payload, flag != 0));
  } else {
    const OrvaneHID::Text text = Characters(data + 2, size - 2);
    const std::optional<Bytes> expected = ReferenceEncode(text, parse);
    Bytes payload{0xEE};
    const bool ok =
        modHidAPIs::EncodeCommandText(text, parse ? OrvaneHID::kTrue : OrvaneHID::kFalse, &payload);
    if (ok != expected.has_value()) std::abort();
    if (ok && payload != *expected) std::abort();
    const OrvaneHID::Text reply =
        modHidAPIs::SendCommandText(text, parse ? OrvaneHID::kTrue : OrvaneHID::kFalse,
                                    await ? OrvaneHID::kTrue : OrvaneHID::kFalse);
    if (!reply.empty()) std::abort();  // no input is scripted
    CheckWritten(p, expected ? ReferenceReport(*expected, flag != 0) : std::nullopt);
  }
  return 0;
}
