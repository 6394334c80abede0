// Machine-readable zones of travel documents (ICAO Doc 9303): splits a zone
// into its fields and verifies its check digits.
//
// Formats: TD1 (3 lines of 30), TD2 (2 lines of 36), TD3 (2 lines of 44) and
// the visas MRV-A (2 lines of 44) and MRV-B (2 lines of 36); a two-line zone
// whose document code starts with V is a visa.
//
// The text may end its lines with CR LF, CR or LF, and may have blank lines
// before and after the zone. Nothing else is forgiven: a character that cannot
// stand where it is (lower case, an O in a digit field, a space) is reported
// in `problems` and left as it is in the fields, never corrected. A filler
// `<` weighs as a 0 in a check digit, so it is a problem wherever a misread 0
// could hide behind it: in a date it fills a whole part only (`<<` for an
// unknown year, month or day of birth; all six places for a document without
// a date of expiry), and in the document number it only follows the number.
//
// Platform-free: only the standard library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneHID::mrz {

enum class Format { kTD1, kTD2, kTD3, kMRVA, kMRVB };

// "TD1", "TD2", "TD3", "MRV-A", "MRV-B".
const char* FormatName(Format format);

enum class CheckDigit { kDocumentNumber, kDateOfBirth, kDateOfExpiry, kOptionalData, kComposite };

// "document_number", "date_of_birth", "date_of_expiry", "optional_data",
// "composite": the key used in JSON.
const char* CheckDigitKey(CheckDigit which);
// "document number", ...: for messages.
const char* CheckDigitLabel(CheckDigit which);

// One check digit of the zone, as printed and as computed (7-3-1 rule).
struct Check {
  CheckDigit which;
  int line;  // 1-based line and column of the digit in the zone
  int column;
  char32_t found;  // the character at that place
  char expected;   // '0'..'9'
  bool holds;
};

// Something that keeps the text from being a sound zone. line and column
// are 1-based; column is 0 when the problem is the zone's shape (line is then
// the line concerned, or 0 for the whole text).
struct Problem {
  int line = 0;
  int column = 0;
  std::string what;  // printable ASCII
};

// The fields, as UTF-8. Trailing `<` fillers are removed; in the names every
// filler becomes a space. Dates are YYMMDD as printed.
struct Zone {
  Format format = Format::kTD3;
  std::string documentCode;
  std::string issuingState;
  std::string primaryIdentifier;    // surname
  std::string secondaryIdentifier;  // given names
  std::string documentNumber;       // TD1 and TD2: long numbers included
  std::string nationality;
  std::string dateOfBirth;
  std::string sex;
  std::string dateOfExpiry;
  std::string optionalData;   // TD3: the personal number
  std::string optionalData2;  // TD1 only: the optional data of line 2
  std::vector<Check> checks;  // every check digit the format has, in zone order
};

struct ParseResult {
  // Set when the lines have the shape of one of the formats.
  std::optional<Zone> zone;
  // Without a zone: why the text is not one. With a zone: every character
  // that cannot stand where it is.
  std::vector<Problem> problems;

  // A zone, no problems, every check digit holds.
  bool Valid() const;
  // Empty when Valid(); otherwise the first problem (with how many more),
  // then every failing check digit, each in a sentence (joined by "; ").
  std::string Reason() const;
};

// Each char is one character (bytes of 0x80 and above are never allowed).
ParseResult Parse(std::string_view text);
ParseResult Parse(std::wstring_view text);

// The check digit of `field` by the 7-3-1 rule: digits count as themselves,
// A..Z as 10..35, `<` as 0. Any other character counts as 0.
char ComputeCheckDigit(std::u32string_view field);

}  // namespace OrvaneHID::mrz
