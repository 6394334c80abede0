// The zone parser on any text. Checked against a model written here from the
// published layouts: the shape decides whether there is a zone and of which
// format; every check digit's expected value and verdict match a 7-3-1 sum
// over the raw lines; a filler in part of a date or inside the document
// number is never valid; the verdict does not depend on the line ends used;
// the narrow and the wide entry agree on one-byte text; messages stay
// printable.
// Bytes map to characters one to one, except that 0xFF takes the next two
// bytes as one character, so characters beyond one byte occur too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "mrz/mrz.h"

namespace {

using OrvaneHID::mrz::Check;
using OrvaneHID::mrz::CheckDigit;
using OrvaneHID::mrz::Format;
using OrvaneHID::mrz::ParseResult;
using Lines = std::vector<std::wstring>;

void Require(bool condition) {
  if (!condition) std::abort();
}

int Value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
  return 0;
}

// The model's own 7-3-1 sum over pieces of the lines: {line, start, length}.
char Sum(const Lines& lines, std::initializer_list<std::array<int, 3>> pieces) {
  static const int kWeights[] = {7, 3, 1};
  int sum = 0, i = 0;
  for (const auto& p : pieces)
    for (int k = 0; k < p[2]; ++k) sum += Value(lines[p[0]][p[1] + k]) * kWeights[i++ % 3];
  return static_cast<char>('0' + sum % 10);
}

Lines NonBlankLines(const OrvaneHID::Text& text) {
  Lines lines;
  std::wstring line;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' || text[i] == L'\n') {
      if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line.push_back(text[i]);
      open = true;
    }
  }
  if (open) lines.push_back(line);
  const auto blank = [](const std::wstring& l) {
    return l.find_first_not_of(L" \t") == std::wstring::npos;
  };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
  return lines;
}

// The expected check digit of a check, or 0 where the model does not judge
// (a long document number).
char Expected(const Lines& l, Format f, const Check& c) {
  const bool td1 = f == Format::kTD1;
  const bool longNumber =
      (f == Format::kTD1 || f == Format::kTD2) && l[td1 ? 0 : 1][td1 ? 14 : 9] == L'<';
  switch (c.which) {
    case CheckDigit::kDocumentNumber:
      if (longNumber) return 0;
      return td1 ? Sum(l, {{0, 5, 9}}) : Sum(l, {{1, 0, 9}});
    case CheckDigit::kDateOfBirth:
      return td1 ? Sum(l, {{1, 0, 6}}) : Sum(l, {{1, 13, 6}});
    case CheckDigit::kDateOfExpiry:
      return td1 ? Sum(l, {{1, 8, 6}}) : Sum(l, {{1, 21, 6}});
    case CheckDigit::kOptionalData:
      Require(f == Format::kTD3);
      return Sum(l, {{1, 28, 14}});
    case CheckDigit::kComposite:
      if (td1) return Sum(l, {{0, 5, 25}, {1, 0, 7}, {1, 8, 7}, {1, 18, 11}});
      if (f == Format::kTD2) return Sum(l, {{1, 0, 10}, {1, 13, 7}, {1, 21, 14}});
      Require(f == Format::kTD3);
      return Sum(l, {{1, 0, 10}, {1, 13, 7}, {1, 21, 22}});
  }
  return 0;
}

// A filler where a misread 0 could hide behind it: in part of a year, month
// or day of birth, in part of a date of expiry, or inside the document number.
bool MisplacedFiller(const Lines& l, Format f) {
  const bool td1 = f == Format::kTD1;
  const std::wstring birth = td1 ? l[1].substr(0, 6) : l[1].substr(13, 6);
  for (int part = 0; part < 3; ++part)
    if ((birth[2 * part] == L'<') != (birth[2 * part + 1] == L'<')) return true;
  const std::wstring expiry = td1 ? l[1].substr(8, 6) : l[1].substr(21, 6);
  if (expiry.find(L'<') != std::wstring::npos && expiry != std::wstring(6, L'<')) return true;
  const std::wstring number = td1 ? l[0].substr(5, 9) : l[1].substr(0, 9);
  const bool longNumber = (td1 || f == Format::kTD2) && (td1 ? l[0][14] : l[1][9]) == L'<' &&
                          (td1 ? l[0][15] : l[1][28]) != L'<';
  const auto filler = number.find(L'<');
  return filler != std::wstring::npos &&
         (longNumber || number.find_first_not_of(L'<', filler) != std::wstring::npos);
}

bool Printable(const std::string& s) {
  for (const char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void CheckAgainstModel(const OrvaneHID::Text& text, const ParseResult& r) {
  const Lines lines = NonBlankLines(text);
  Require(r.Valid() == r.Reason().empty());
  for (const auto& p : r.problems) Require(Printable(p.what) && !p.what.empty());
  Require(Printable(r.Reason()));
  const std::size_t width = lines.empty() ? 0 : lines[0].size();
  bool shaped =
      (lines.size() == 3 && width == 30) || (lines.size() == 2 && (width == 36 || width == 44));
  for (const auto& line : lines) shaped = shaped && line.size() == width;
  Require(shaped == r.zone.has_value());
  if (!r.zone) {
    Require(!r.problems.empty());
    return;
  }
  const bool visa = lines.size() == 2 && lines[0][0] == L'V';
  const Format expected = lines.size() == 3 ? Format::kTD1
                          : width == 36     ? (visa ? Format::kMRVB : Format::kTD2)
                                            : (visa ? Format::kMRVA : Format::kTD3);
  Require(r.zone->format == expected);
  if (MisplacedFiller(lines, expected)) Require(!r.Valid() && !r.problems.empty());
  for (const Check& c : r.zone->checks) {
    Require(c.line >= 1 && c.line <= static_cast<int>(lines.size()));
    Require(c.column >= 1 && c.column <= static_cast<int>(width));
    Require(static_cast<wchar_t>(c.found) == lines[c.line - 1][c.column - 1]);
    const char want = Expected(lines, r.zone->format, c);
    if (want == 0) continue;
    Require(c.expected == want);
    // A filler passes only for an empty personal number, whose sum is 0.
    Require(c.holds == (static_cast<char32_t>(want) == c.found ||
                        (c.found == U'<' && c.which == CheckDigit::kOptionalData &&
                         lines[1].substr(28, 14) == std::wstring(14, L'<'))));
  }
}

bool SameResult(const ParseResult& a, const ParseResult& b) {
  return a.Valid() == b.Valid() && a.Reason() == b.Reason() &&
         a.zone.has_value() == b.zone.has_value() &&
         (!a.zone || (a.zone->documentNumber == b.zone->documentNumber &&
                      a.zone->primaryIdentifier == b.zone->primaryIdentifier &&
                      a.zone->secondaryIdentifier == b.zone->secondaryIdentifier &&
                      a.zone->optionalData == b.zone->optionalData));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const OrvaneHID::Text text = fuzz::Characters(data, size);
  const ParseResult r = OrvaneHID::mrz::Parse(text);
  CheckAgainstModel(text, r);

  // The same lines with LF alone for every line end.
  OrvaneHID::Text lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    lf.push_back(text[i] == L'\r' ? L'\n' : text[i]);
  }
  Require(SameResult(r, OrvaneHID::mrz::Parse(lf)));

  bool narrow = true;
  for (const wchar_t c : text) narrow = narrow && c < 0x100;
  if (narrow) {
    const std::string bytes(text.begin(), text.end());
    Require(SameResult(r, OrvaneHID::mrz::Parse(bytes)));
  }
  return 0;
}
