#include "mrz/mrz.h"

#include <algorithm>
#include <cstdio>

#include "common/utf8.h"

namespace OrvaneHID::mrz {
namespace {

using Chars = std::u32string;

// Where a field stands: 0-based line and column.
struct Span {
  int line = 0;
  int start = 0;
  int length = 0;  // 0: the format has no such field
};

// Which characters may stand in a field.
enum class Kind { kAlpha, kAlnum, kDate, kSex, kDigit };

struct Layout {
  Format format;
  int lines;
  int width;
  Span code, state, name, number, numberCheck, nationality, birth, birthCheck, sex, expiry,
      expiryCheck, optional, optionalCheck, optional2, composite;
  std::vector<Span> compositeOf;
  bool longNumbers;  // a number over 9 characters continues in `optional`
};

// The second line of TD2, TD3 and the visas starts the same way.
Layout SecondLine(Format format, int lines, int width, Span name) {
  Layout l{};
  l.format = format;
  l.lines = lines;
  l.width = width;
  l.code = {0, 0, 2};
  l.state = {0, 2, 3};
  l.name = name;
  l.number = {1, 0, 9};
  l.numberCheck = {1, 9, 1};
  l.nationality = {1, 10, 3};
  l.birth = {1, 13, 6};
  l.birthCheck = {1, 19, 1};
  l.sex = {1, 20, 1};
  l.expiry = {1, 21, 6};
  l.expiryCheck = {1, 27, 1};
  l.optional = {1, 28, width - 28};
  return l;
}

Layout Td1() {
  Layout l{};
  l.format = Format::kTD1;
  l.lines = 3;
  l.width = 30;
  l.code = {0, 0, 2};
  l.state = {0, 2, 3};
  l.number = {0, 5, 9};
  l.numberCheck = {0, 14, 1};
  l.optional = {0, 15, 15};
  l.birth = {1, 0, 6};
  l.birthCheck = {1, 6, 1};
  l.sex = {1, 7, 1};
  l.expiry = {1, 8, 6};
  l.expiryCheck = {1, 14, 1};
  l.nationality = {1, 15, 3};
  l.optional2 = {1, 18, 11};
  l.composite = {1, 29, 1};
  l.compositeOf = {{0, 5, 25}, {1, 0, 7}, {1, 8, 7}, {1, 18, 11}};
  l.name = {2, 0, 30};
  l.longNumbers = true;
  return l;
}

Layout Td2() {
  Layout l = SecondLine(Format::kTD2, 2, 36, {0, 5, 31});
  l.optional = {1, 28, 7};
  l.composite = {1, 35, 1};
  l.compositeOf = {{1, 0, 10}, {1, 13, 7}, {1, 21, 14}};
  l.longNumbers = true;
  return l;
}

Layout Td3() {
  Layout l = SecondLine(Format::kTD3, 2, 44, {0, 5, 39});
  l.optional = {1, 28, 14};
  l.optionalCheck = {1, 42, 1};
  l.composite = {1, 43, 1};
  l.compositeOf = {{1, 0, 10}, {1, 13, 7}, {1, 21, 22}};
  return l;
}

bool IsDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool IsUpper(char32_t c) { return c >= U'A' && c <= U'Z'; }

bool Allowed(Kind kind, char32_t c) {
  switch (kind) {
    case Kind::kAlpha:
      return IsUpper(c) || c == U'<';
    case Kind::kAlnum:
      return IsUpper(c) || IsDigit(c) || c == U'<';
    case Kind::kDate:  // fillers stand for an unknown part
      return IsDigit(c) || c == U'<';
    case Kind::kSex:
      return c == U'F' || c == U'M' || c == U'X' || c == U'<';
    case Kind::kDigit:
      return IsDigit(c);
  }
  return false;
}

const char* KindLabel(Kind kind) {
  switch (kind) {
    case Kind::kAlpha:
      return "letters A-Z and <";
    case Kind::kAlnum:
      return "letters A-Z, digits and <";
    case Kind::kDate:
      return "digits and <";
    case Kind::kSex:
      return "F, M, X or <";
    case Kind::kDigit:
      return "a digit";
  }
  return "";
}

// 'a' for printable ASCII, U+001B for anything else: messages stay printable.
std::string Describe(char32_t c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", static_cast<char>(c));
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  }
  return buf;
}

std::string Utf8(const Chars& chars) {
  std::string out;
  for (const char32_t c : chars) OrvaneHID::AppendUtf8(&out, c);
  return out;
}

Chars TrimFillers(Chars s) {
  while (!s.empty() && s.back() == U'<') s.pop_back();
  return s;
}

// A name part: fillers become spaces, none at either end.
std::string NamePart(Chars s) {
  for (char32_t& c : s)
    if (c == U'<') c = U' ';
  const auto first = s.find_first_not_of(U' ');
  if (first == Chars::npos) return "";
  return Utf8(s.substr(first, s.find_last_not_of(U' ') - first + 1));
}

bool Blank(const Chars& line) { return line.find_first_not_of(U" \t") == Chars::npos; }

// Lines split at CR LF, CR or LF, without the blank ones around the zone.
std::vector<Chars> SplitLines(const Chars& text) {
  std::vector<Chars> lines;
  Chars line;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\r' || c == U'\n') {
      if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line.push_back(c);
      open = true;
    }
  }
  if (open) lines.push_back(line);
  std::size_t begin = 0, end = lines.size();
  while (begin < end && Blank(lines[begin])) ++begin;
  while (end > begin && Blank(lines[end - 1])) --end;
  return std::vector<Chars>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                            lines.begin() + static_cast<std::ptrdiff_t>(end));
}

Problem ShapeProblem(std::string what) { return Problem{0, 0, std::move(what)}; }

// The layout whose shape the lines have; otherwise the reasons they have none.
std::optional<Layout> Identify(const std::vector<Chars>& lines, std::vector<Problem>* problems) {
  if (lines.empty()) {
    problems->push_back(ShapeProblem("no text"));
    return std::nullopt;
  }
  if (lines.size() != 2 && lines.size() != 3) {
    problems->push_back(ShapeProblem(std::to_string(lines.size()) +
                                     (lines.size() == 1 ? " line" : " lines") +
                                     "; a zone has 2 lines (TD2, TD3, MRV-A, MRV-B) or 3 "
                                     "(TD1)"));
    return std::nullopt;
  }
  std::size_t width = 30;
  const char* formats = "TD1";
  if (lines.size() == 2) {
    // The first line of the two that has a zone's length says which one.
    width = 0;
    for (const Chars& line : lines)
      if (width == 0 && (line.size() == 36 || line.size() == 44)) width = line.size();
    if (width == 0) {
      problems->push_back(ShapeProblem("lines of " + std::to_string(lines[0].size()) + " and " +
                                       std::to_string(lines[1].size()) +
                                       " characters; a zone of 2 lines has lines of 36 (TD2, "
                                       "MRV-B) or 44 (TD3, MRV-A)"));
      return std::nullopt;
    }
    formats = width == 36 ? "TD2, MRV-B" : "TD3, MRV-A";
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() != width)
      problems->push_back(Problem{static_cast<int>(i + 1), 0,
                                  "line " + std::to_string(i + 1) + " has " +
                                      std::to_string(lines[i].size()) + " characters, not " +
                                      std::to_string(width) + " (" + formats + ")"});
  }
  if (!problems->empty()) return std::nullopt;
  if (lines.size() == 3) return Td1();
  const bool visa = lines[0][0] == U'V';
  Layout layout = width == 36 ? Td2() : Td3();
  if (visa) {
    // Visas: the optional data runs to the end; no personal-number or
    // composite check digit.
    layout = SecondLine(width == 36 ? Format::kMRVB : Format::kMRVA, 2, static_cast<int>(width),
                        {0, 5, static_cast<int>(width) - 5});
  }
  return layout;
}

class Parser {
 public:
  Parser(const std::vector<Chars>& lines, const Layout& layout) : lines_(lines), l_(layout) {}

  Zone Run(std::vector<Problem>* problems) {
    problems_ = problems;
    Zone z;
    z.format = l_.format;
    z.documentCode = Field(l_.code, Kind::kAlpha, "document code");
    z.issuingState = Field(l_.state, Kind::kAlpha, "issuing state");
    Names(&z);
    z.nationality = Field(l_.nationality, Kind::kAlpha, "nationality");
    z.dateOfBirth = Utf8(Checked(l_.birth, Kind::kDate, "date of birth"));
    DateFillers(l_.birth, "date of birth", true);
    Digit(CheckDigit::kDateOfBirth, l_.birthCheck, At(l_.birth), false, &z);
    z.sex = Field(l_.sex, Kind::kSex, "sex");
    z.dateOfExpiry = Utf8(Checked(l_.expiry, Kind::kDate, "date of expiry"));
    DateFillers(l_.expiry, "date of expiry", false);
    Digit(CheckDigit::kDateOfExpiry, l_.expiryCheck, At(l_.expiry), false, &z);
    Number(&z);
    if (l_.optionalCheck.length)
      Digit(CheckDigit::kOptionalData, l_.optionalCheck, At(l_.optional), true, &z);
    if (l_.optional2.length) z.optionalData2 = Field(l_.optional2, Kind::kAlnum, "optional data");
    if (l_.composite.length) {
      Chars all;
      for (const Span& s : l_.compositeOf) all += At(s);
      Digit(CheckDigit::kComposite, l_.composite, all, false, &z);
    }
    // Zone order: line, then column.
    std::sort(z.checks.begin(), z.checks.end(), [](const Check& a, const Check& b) {
      return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return z;
  }

 private:
  Chars At(Span s) const { return lines_[s.line].substr(s.start, s.length); }

  // The field's characters, each one that cannot stand in it reported.
  Chars Checked(Span s, Kind kind, const char* label) {
    const Chars chars = At(s);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (Allowed(kind, chars[i])) continue;
      problems_->push_back(Problem{
          s.line + 1, s.start + static_cast<int>(i) + 1,
          Describe(chars[i]) + " cannot stand in the " + label + " (" + KindLabel(kind) + ")"});
    }
    return chars;
  }

  void Report(Span s, std::size_t at, std::string what) {
    problems_->push_back(Problem{s.line + 1, s.start + static_cast<int>(at) + 1, std::move(what)});
  }

  // Fillers in a date stand for a wholly unknown part: a `<` weighs as a 0
  // in the check digit, so a misread 0 must not pass as one. In a date of
  // birth each of YY, MM and DD is two digits or `<<`; a date of expiry is
  // six digits, or six fillers on a document that has none.
  void DateFillers(Span s, const char* label, bool partsMayBeUnknown) {
    const Chars date = At(s);
    if (!partsMayBeUnknown) {
      const auto filler = date.find(U'<');
      if (filler != Chars::npos && date.find_first_not_of(U'<') != Chars::npos)
        Report(s, filler,
               "'<' in part of the " + std::string(label) +
                   " (six digits, or six fillers for a document without one)");
      return;
    }
    static const char* const kParts[] = {"year", "month", "day"};
    for (std::size_t part = 0; part < 3; ++part) {
      const char32_t a = date[2 * part], b = date[2 * part + 1];
      if ((a == U'<') == (b == U'<')) continue;
      Report(s, 2 * part + (a == U'<' ? 0 : 1),
             "'<' fills only part of the " + std::string(kParts[part]) + " of the " + label +
                 " (two digits, or << when unknown)");
    }
  }

  std::string Field(Span s, Kind kind, const char* label) {
    return Utf8(TrimFillers(Checked(s, kind, label)));
  }

  void Names(Zone* z) {
    const Chars name = Checked(l_.name, Kind::kAlpha, "name");
    const auto split = name.find(U"<<");
    z->primaryIdentifier = NamePart(name.substr(0, split));
    if (split != Chars::npos) z->secondaryIdentifier = NamePart(name.substr(split + 2));
  }

  // The check digit at `where` over `field`. fillerIfEmpty: a field of
  // fillers alone may have a filler for its check digit.
  void Digit(CheckDigit which, Span where, const Chars& field, bool fillerIfEmpty, Zone* z) {
    const char32_t found = At(where)[0];
    const char expected = ComputeCheckDigit(field);
    const bool filler =
        fillerIfEmpty && found == U'<' && field.find_first_not_of(U'<') == Chars::npos;
    if (!filler)
      Checked(where, Kind::kDigit, (std::string(CheckDigitLabel(which)) + " check digit").c_str());
    z->checks.push_back(Check{which, where.line + 1, where.start + 1, found, expected,
                              filler || found == static_cast<char32_t>(expected)});
  }

  // The document number; a long one (TD1, TD2) has a filler for its check
  // digit and continues in the optional data, up to its own check digit and a
  // filler.
  void Number(Zone* z) {
    Chars number = Checked(l_.number, Kind::kAlnum, "document number");
    Chars optional = At(l_.optional);
    const bool isLong = l_.longNumbers && At(l_.numberCheck)[0] == U'<' && optional[0] != U'<';
    // Fillers only follow the number; a long one continues past its field.
    const auto filler = number.find(U'<');
    if (filler != Chars::npos && (isLong || number.find_first_not_of(U'<', filler) != Chars::npos))
      Report(l_.number, filler, "'<' inside the document number (fillers only follow the number)");
    if (!isLong) {
      Digit(CheckDigit::kDocumentNumber, l_.numberCheck, number, false, z);
      z->documentNumber = Utf8(TrimFillers(number));
      z->optionalData = Utf8(TrimFillers(Checked(l_.optional, Kind::kAlnum, "optional data")));
      return;
    }
    // The continuation runs to the first filler; its last character is the
    // check digit of the whole number.
    Checked(l_.optional, Kind::kAlnum, "optional data");
    const std::size_t end = std::min(optional.find(U'<'), optional.size());
    const Span checkAt{l_.optional.line, l_.optional.start + static_cast<int>(end) - 1, 1};
    number += optional.substr(0, end - 1);
    Digit(CheckDigit::kDocumentNumber, checkAt, number, false, z);
    z->documentNumber = Utf8(number);
    z->optionalData = Utf8(TrimFillers(optional.substr(std::min(end + 1, optional.size()))));
  }

  const std::vector<Chars>& lines_;
  const Layout& l_;
  std::vector<Problem>* problems_ = nullptr;
};

ParseResult ParseChars(const Chars& text) {
  ParseResult result;
  const std::vector<Chars> lines = SplitLines(text);
  const std::optional<Layout> layout = Identify(lines, &result.problems);
  if (layout) result.zone = Parser(lines, *layout).Run(&result.problems);
  return result;
}

}  // namespace

const char* FormatName(Format format) {
  switch (format) {
    case Format::kTD1:
      return "TD1";
    case Format::kTD2:
      return "TD2";
    case Format::kTD3:
      return "TD3";
    case Format::kMRVA:
      return "MRV-A";
    case Format::kMRVB:
      return "MRV-B";
  }
  return "";
}

const char* CheckDigitKey(CheckDigit which) {
  switch (which) {
    case CheckDigit::kDocumentNumber:
      return "document_number";
    case CheckDigit::kDateOfBirth:
      return "date_of_birth";
    case CheckDigit::kDateOfExpiry:
      return "date_of_expiry";
    case CheckDigit::kOptionalData:
      return "optional_data";
    case CheckDigit::kComposite:
      return "composite";
  }
  return "";
}

const char* CheckDigitLabel(CheckDigit which) {
  switch (which) {
    case CheckDigit::kDocumentNumber:
      return "document number";
    case CheckDigit::kDateOfBirth:
      return "date of birth";
    case CheckDigit::kDateOfExpiry:
      return "date of expiry";
    case CheckDigit::kOptionalData:
      return "optional data";
    case CheckDigit::kComposite:
      return "composite";
  }
  return "";
}

char ComputeCheckDigit(std::u32string_view field) {
  static const int kWeights[] = {7, 3, 1};
  int sum = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char32_t c = field[i];
    const int value = IsDigit(c)   ? static_cast<int>(c - U'0')
                      : IsUpper(c) ? static_cast<int>(c - U'A') + 10
                                   : 0;
    sum += value * kWeights[i % 3];
  }
  return static_cast<char>('0' + sum % 10);
}

bool ParseResult::Valid() const {
  if (!zone || !problems.empty()) return false;
  for (const Check& c : zone->checks)
    if (!c.holds) return false;
  return true;
}

std::string ParseResult::Reason() const {
  if (!zone) return "not a machine-readable zone: " + problems.front().what;
  std::string out;
  if (!problems.empty()) {
    const Problem& p = problems.front();
    out = "line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": " + p.what;
    if (problems.size() > 1) out += " (and " + std::to_string(problems.size() - 1) + " more)";
  }
  // Every failing check digit as well, not only the first: one misread
  // character often breaks two, and a problem does not hide them.
  for (const Check& c : zone->checks) {
    if (c.holds) continue;
    out += std::string(out.empty() ? "" : "; ") + "the " + CheckDigitLabel(c.which) +
           " check digit fails: line " + std::to_string(c.line) + ", column " +
           std::to_string(c.column) + " has " + Describe(c.found) + ", the digit is " + c.expected;
  }
  return out;
}

ParseResult Parse(std::string_view text) {
  Chars chars;
  for (const char c : text) chars.push_back(static_cast<unsigned char>(c));
  return ParseChars(chars);
}

ParseResult Parse(std::wstring_view text) {
  Chars chars;
  for (const wchar_t c : text) chars.push_back(static_cast<char32_t>(c));
  return ParseChars(chars);
}

}  // namespace OrvaneHID::mrz
