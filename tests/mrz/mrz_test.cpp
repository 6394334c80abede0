// The zone parser against the specimen zones of ICAO Doc 9303, and against
// the ways a scanned zone goes wrong.
#include "mrz/mrz.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace OrvaneHID::mrz {
namespace {

// The specimens, lines ended by CR as the reader sends them.
const std::string kTd1 =
    "I<UTOD231458907<<<<<<<<<<<<<<<\r"
    "7408122F1204159UTO<<<<<<<<<<<6\r"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<\r";
const std::string kTd2 =
    "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<\r"
    "D231458907UTO7408122F1204159<<<<<<<6\r";
const std::string kTd3 =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10\r";
const std::string kMrvA =
    "V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r"
    "L8988901C4XXX4009078F96121096ZE184226B<<<<<<\r";
// The lines are as long as TD2's, so length alone cannot tell the two formats apart. The filler in
// column 36 is optional data here, where TD2 has its composite.
const std::string kMrvB =
    "V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<\r"
    "L8988901C4XXX4009078F9612109<<<<<<<<\r";

using Keys = std::set<std::string>;

// Gives the names of the checks the parser made, whether they hold or not. Being a set, it loses
// their order and would hide a check listed twice.
Keys CheckKeys(const Zone& z) {
  Keys keys;
  for (const Check& c : z.checks) keys.insert(CheckDigitKey(c.which));
  return keys;
}

// Reads r.zone without testing it, so the text must have parsed into a zone: assert that first, or
// pass a text known to have the right shape.
Keys FailingChecks(const ParseResult& r) {
  Keys keys;
  for (const Check& c : r.zone->checks)
    if (!c.holds) keys.insert(CheckDigitKey(c.which));
  return keys;
}

// Replaces the character at 1-based line and column of a zone text.
std::string Altered(std::string text, int line, int column, char c) {
  std::size_t at = 0;
  for (int i = 1; i < line; ++i) at = text.find('\r', at) + 1;
  // One character is overwritten and none inserted, so line lengths and all other columns stay the
  // same and calls can be nested.
  text[at + static_cast<std::size_t>(column) - 1] = c;
  return text;
}

TEST(Mrz, SpecimensGiveEveryFieldAndEveryCheckDigitHolds) {
  const struct {
    const std::string& text;
    Format format;
    // Filled by position, so the values below must follow the order of Zone's members. The closing
    // {} is not compared; the checks are judged by their names in the next member.
    Zone fields;
    Keys checks;
  } cases[] = {
      {kTd1,
       Format::kTD1,
       {Format::kTD1,
        "I",
        "UTO",
        "ERIKSSON",
        "ANNA MARIA",
        "D23145890",
        "UTO",
        "740812",
        "F",
        "120415",
        "",
        "",
        {}},
       {"document_number", "date_of_birth", "date_of_expiry", "composite"}},
      {kTd2,
       Format::kTD2,
       {Format::kTD2,
        "I",
        "UTO",
        "ERIKSSON",
        "ANNA MARIA",
        "D23145890",
        "UTO",
        "740812",
        "F",
        "120415",
        "",
        "",
        {}},
       {"document_number", "date_of_birth", "date_of_expiry", "composite"}},
      {kTd3,
       Format::kTD3,
       {Format::kTD3,
        "P",
        "UTO",
        "ERIKSSON",
        "ANNA MARIA",
        "L898902C3",
        "UTO",
        "740812",
        "F",
        "120415",
        "ZE184226B",
        "",
        {}},
       {"document_number", "date_of_birth", "date_of_expiry", "optional_data", "composite"}},
      {kMrvA,
       Format::kMRVA,
       {Format::kMRVA,
        "V",
        "UTO",
        "ERIKSSON",
        "ANNA MARIA",
        "L8988901C",
        "XXX",
        "400907",
        "F",
        "961210",
        "6ZE184226B",
        "",
        {}},
       {"document_number", "date_of_birth", "date_of_expiry"}},
      {kMrvB,
       Format::kMRVB,
       {Format::kMRVB,
        "V",
        "UTO",
        "ERIKSSON",
        "ANNA MARIA",
        "L8988901C",
        "XXX",
        "400907",
        "F",
        "961210",
        "",
        "",
        {}},
       {"document_number", "date_of_birth", "date_of_expiry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatName(c.format));
    const ParseResult r = Parse(c.text);
    // Stops the test before the dereference below, as a missing zone would make it undefined. The
    // cases after the failing one are then not run.
    ASSERT_TRUE(r.zone);
    EXPECT_TRUE(r.problems.empty()) << r.Reason();
    EXPECT_TRUE(r.Valid());
    EXPECT_EQ(r.Reason(), "");
    const Zone& z = *r.zone;
    EXPECT_EQ(z.format, c.format);
    EXPECT_EQ(z.documentCode, c.fields.documentCode);
    EXPECT_EQ(z.issuingState, c.fields.issuingState);
    EXPECT_EQ(z.primaryIdentifier, c.fields.primaryIdentifier);
    EXPECT_EQ(z.secondaryIdentifier, c.fields.secondaryIdentifier);
    EXPECT_EQ(z.documentNumber, c.fields.documentNumber);
    EXPECT_EQ(z.nationality, c.fields.nationality);
    EXPECT_EQ(z.dateOfBirth, c.fields.dateOfBirth);
    EXPECT_EQ(z.sex, c.fields.sex);
    EXPECT_EQ(z.dateOfExpiry, c.fields.dateOfExpiry);
    EXPECT_EQ(z.optionalData, c.fields.optionalData);
    EXPECT_EQ(z.optionalData2, c.fields.optionalData2);
    // Sets are compared whole, so a check too many fails as well as one missing: a composite on a
    // visa, or an optional_data check on anything but TD3.
    EXPECT_EQ(CheckKeys(z), c.checks);
  }
}

TEST(Mrz, EachAlteredCheckDigitOrCheckedCharacterFailsItsChecks) {
  const struct {
    const std::string& text;
    int line, column;
    char replacement;
    Keys failing;
  } cases[] = {
      // The check digits themselves; the composite covers all but the dates' on TD1.
      {kTd1, 1, 15, '8', {"document_number", "composite"}},
      {kTd1, 2, 7, '3', {"date_of_birth", "composite"}},
      {kTd1, 2, 15, '0', {"date_of_expiry", "composite"}},
      {kTd1, 2, 30, '7', {"composite"}},
      {kTd2, 2, 10, '8', {"document_number", "composite"}},
      {kTd2, 2, 20, '3', {"date_of_birth", "composite"}},
      {kTd2, 2, 28, '0', {"date_of_expiry", "composite"}},
      {kTd2, 2, 36, '7', {"composite"}},
      {kTd3, 2, 10, '7', {"document_number", "composite"}},
      {kTd3, 2, 20, '3', {"date_of_birth", "composite"}},
      {kTd3, 2, 28, '0', {"date_of_expiry", "composite"}},
      {kTd3, 2, 43, '2', {"optional_data", "composite"}},
      {kTd3, 2, 44, '1', {"composite"}},
      {kMrvA, 2, 10, '5', {"document_number"}},
      {kMrvA, 2, 20, '9', {"date_of_birth"}},
      {kMrvA, 2, 28, '0', {"date_of_expiry"}},
      {kMrvB, 2, 10, '5', {"document_number"}},
      {kMrvB, 2, 20, '9', {"date_of_birth"}},
      {kMrvB, 2, 28, '0', {"date_of_expiry"}},
      // A character under a check digit.
      {kTd1, 1, 8, '2', {"document_number", "composite"}},
      {kTd1, 2, 20, '1', {"composite"}},  // line 2's optional data
      {kTd3, 2, 15, '5', {"date_of_birth", "composite"}},
      {kTd3, 2, 30, 'F', {"optional_data", "composite"}},
      {kMrvB, 2, 25, '3', {"date_of_expiry"}},
      // Not under any: the nationality and sex.
      {kTd3, 2, 11, 'D', {}},
      {kTd3, 2, 21, 'M', {}},
  };
  for (const auto& c : cases) {
    const std::string text = Altered(c.text, c.line, c.column, c.replacement);
    SCOPED_TRACE(text);
    const ParseResult r = Parse(text);
    ASSERT_TRUE(r.zone);
    // The replacements are characters allowed in their places, so nothing is reported as a
    // problem. A failing check is kept apart, in the zone's checks, yet is enough to make Valid()
    // false.
    EXPECT_TRUE(r.problems.empty()) << r.Reason();
    EXPECT_EQ(FailingChecks(r), c.failing);
    EXPECT_EQ(r.Valid(), c.failing.empty());
  }
}

TEST(Mrz, AFailingCheckSaysWhereAndWhatTheDigitIsForEveryOneThatFails) {
  EXPECT_EQ(Parse(Altered(kTd3, 2, 44, '7')).Reason(),
            "the composite check digit fails: line 2, column 44 has '7', the digit is 0");
  // The composite covers the date of birth's check digit: both fail, both are named.
  const ParseResult r = Parse(Altered(kTd3, 2, 20, '3'));
  // The expected composite follows from the altered digit. It is the 17th character the composite
  // covers, where the weight is 3, so 3 instead of 2 adds 3 and the digit goes from 0 to 3. In the
  // next case 'b' counts as 0: the 6 that the 2 gave is gone, and 0 - 6 ends in 4.
  EXPECT_EQ(r.Reason(),
            "the date of birth check digit fails: line 2, column 20 has '3', the digit is 2; "
            "the composite check digit fails: line 2, column 44 has '0', the digit is 3");
  // A character that cannot stand in the zone hides no failing check digit:
  // the problem comes first, then each check that fails.
  EXPECT_EQ(Parse(Altered(kTd3, 2, 20, 'b')).Reason(),
            "line 2, column 20: 'b' cannot stand in the date of birth check digit (a digit); "
            "the date of birth check digit fails: line 2, column 20 has 'b', the digit is 2; "
            "the composite check digit fails: line 2, column 44 has '0', the digit is 4");
  // This is still the zone with '3' in column 20. The index relies on the checks being listed with
  // the document number first and the date of birth second.
  const Check& birth = r.zone->checks[1];
  EXPECT_EQ(birth.which, CheckDigit::kDateOfBirth);
  EXPECT_EQ(birth.found, U'3');
  EXPECT_EQ(birth.expected, '2');
}

// A TD3 zone of the specimen with other dates, every check digit computed.
std::string Td3WithDates(const std::string& birth, const std::string& expiry) {
  // Widens the field character by character, which is right for the ASCII used here. The result is
  // a single character, so it can be appended to the line directly.
  const auto digit = [](const std::string& field) {
    return ComputeCheckDigit(std::u32string(field.begin(), field.end()));
  };
  // Both dates must have six characters, fillers included. Only then does this come to 43
  // characters, leaving column 44 for the composite, and only then do the fixed offsets below hit
  // their fields.
  std::string line =
      "L898902C36UTO" + birth + digit(birth) + "F" + expiry + digit(expiry) + "ZE184226B<<<<<1";
  // The composite covers columns 1-10, 14-20 and 22-43, which are 39 characters. The nationality
  // in 11-13 and the sex in 21 are left out, which is why altering them breaks no check digit.
  line += digit(line.substr(0, 10) + line.substr(13, 7) + line.substr(21, 22));
  return kTd3.substr(0, 45) + line + "\r";
}

// A `<` weighs as a 0 in a check digit, so a 0 misread as `<` keeps every
// check digit: a filler is a problem wherever it cannot stand for a wholly
// unknown part.
TEST(Mrz, AFillerStandsOnlyForAWholePartOfADateAndOnlyAfterTheNumber) {
  const struct {
    std::string text;
    // Where several fillers are misplaced together, this is the first of them: for the expiry
    // 1204<< it is column 26, the fifth character of a date that starts in column 22.
    int line, column;  // of the problem; 0: none, the zone is valid
    std::string what;
  } cases[] = {
      // Unknown parts of the date of birth, and a document without a date of expiry.
      {Td3WithDates("<<<<<<", "120415"), 0, 0, ""},
      {Td3WithDates("<<0812", "120415"), 0, 0, ""},
      {Td3WithDates("74<<12", "120415"), 0, 0, ""},
      {Td3WithDates("7408<<", "120415"), 0, 0, ""},
      {Td3WithDates("740812", "<<<<<<"), 0, 0, ""},
      // A 0 read as `<`: every check digit still holds.
      {Altered(kTd3, 2, 16, '<'), 2, 16,
       "'<' fills only part of the month of the date of birth (two digits, or << when unknown)"},
      {Altered(kTd1, 2, 3, '<'), 2, 3, "'<' fills only part of the month of the date of birth"},
      {Altered(kTd3, 2, 24, '<'), 2, 24,
       "'<' in part of the date of expiry (six digits, or six fillers for a document without "
       "one)"},
      {Altered(kTd3, 2, 6, '<'), 2, 6,
       "'<' inside the document number (fillers only follow the number)"},
      // The long number continues in the optional data, so its field holds no filler.
      {Altered("I<UTOD23145890<7349<<<<<<<<<<<\r7408122F1204159UTO<<<<<<<<<<<6\r"
               "ERIKSSON<<ANNA<MARIA<<<<<<<<<<",
               1, 14, '<'),
       1, 14, "'<' inside the document number"},
      // Other misplaced fillers, each found where it stands.
      {Td3WithDates("<40812", "120415"), 2, 14, "'<' fills only part of the year"},
      {Td3WithDates("74081<", "120415"), 2, 19, "'<' fills only part of the day"},
      {Td3WithDates("740812", "1204<<"), 2, 26, "'<' in part of the date of expiry"},
      {Td3WithDates("740812", "<<<<15"), 2, 22, "'<' in part of the date of expiry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = Parse(c.text);
    ASSERT_TRUE(r.zone);
    // Holds for the valid and the refused cases alike, so a refusal below can only come from where
    // the filler stands, not from a check digit.
    EXPECT_EQ(FailingChecks(r), Keys{});
    if (c.line == 0) {
      EXPECT_TRUE(r.Valid()) << r.Reason();
      continue;
    }
    EXPECT_FALSE(r.Valid());
    // One problem for each misplaced part, not one for each filler: the expiry <<<<15 has four
    // fillers and is reported once.
    ASSERT_EQ(r.problems.size(), 1u) << r.Reason();
    EXPECT_EQ(r.problems[0].line, c.line);
    EXPECT_EQ(r.problems[0].column, c.column);
    // A search that may match only at index 0 is a test for a prefix, so a case can give just the
    // start of a long message.
    EXPECT_EQ(r.problems[0].what.rfind(c.what, 0), 0u) << r.problems[0].what;
  }
  // A short number is followed by fillers.
  const ParseResult r = Parse(
      "I<UTOD231458<<0<<<<<<<<<<<<<<<\r7408122F1204159UTO<<<<<<<<<<<0\r"
      "ERIKSSON<<ANNA<MARIA<<<<<<<<<<");
  // The fillers weigh nothing in the check digit: D231458 gives 91+6+3+7+12+5+56 = 180, so the
  // digit after the two fillers is 0. They are not part of the parsed number.
  EXPECT_TRUE(r.Valid()) << r.Reason();
  EXPECT_EQ(r.zone->documentNumber, "D231458");
}

TEST(Mrz, LineEndsAndSurroundingBlankLinesAreAccepted) {
  const std::string lf =
      "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
      "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
  // Covers LF, CR LF and no line end after the last line, with blank lines, also of spaces or a
  // tab, before and after the zone. CR LF has to count as one line end: taken as two, it would put
  // a blank line inside the zone, which is refused.
  for (const std::string& text :
       std::vector<std::string>{lf,
                                "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r\n"
                                "L898902C36UTO7408122F1204159ZE184226B<<<<<10\r\n",
                                "\r\n\r\n" + kTd3 + "\r\n  \r\n", "\n\t\n" + lf + "\n\n"}) {
    const ParseResult r = Parse(text);
    EXPECT_TRUE(r.Valid()) << r.Reason();
    ASSERT_TRUE(r.zone);
    EXPECT_EQ(r.zone->documentNumber, "L898902C3");
  }
}

TEST(Mrz, TextOfTheWrongShapeIsNoZoneAndSaysWhy) {
  // Fillers are enough, as these texts are refused for their line count and lengths before their
  // content matters.
  const std::string l44(44, '<'), l36(36, '<'), l30(30, '<');
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "no text"},
      {"\r\n\r\n", "no text"},
      {l44, "1 line; a zone has 2 lines"},
      {l30 + "\r" + l30 + "\r" + l30 + "\r" + l30, "4 lines;"},
      {l44 + "\r" + l44.substr(1), "line 2 has 43 characters, not 44 (TD3, MRV-A)"},
      {l36 + "\r" + l36 + "<", "line 2 has 37 characters, not 36 (TD2, MRV-B)"},
      {l36 + "\r" + l44, "line 2 has 44 characters, not 36"},
      {l30 + "\r" + l30, "lines of 30 and 30 characters"},
      {l30 + "\r" + l30 + "<\r" + l30, "line 2 has 31 characters, not 30 (TD1)"},
      // A blank line inside the zone is not forgiven.
      {l44 + "\r\r" + l44, "line 1 has 44 characters, not 30 (TD1)"},
      // Nor a space at the end of a line.
      {kTd3.substr(0, 45) + "L898902C36UTO7408122F1204159ZE184226B<<<<<10 ",
       "line 2 has 45 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = Parse(c.text);
    // A text of the wrong shape gives no zone at all, unlike a forbidden character, which leaves a
    // zone to read. Callers must test zone before using it.
    EXPECT_FALSE(r.zone);
    EXPECT_FALSE(r.Valid());
    ASSERT_FALSE(r.problems.empty());
    // The prefix is checked apart from the case's own words, which may stand anywhere in the
    // reason.
    EXPECT_EQ(r.Reason().rfind("not a machine-readable zone: ", 0), 0u) << r.Reason();
    EXPECT_NE(r.Reason().find(c.reason), std::string::npos) << r.Reason();
  }
}

TEST(Mrz, ForbiddenCharactersAreReportedWhereTheyStandAndNeverCorrected) {
  const struct {
    std::string text;
    int line, column;
    std::string what;
    std::string field;  // the field as parsed, still holding the character
  } cases[] = {
      {Altered(kTd3, 1, 6, 'e'), 1, 6, "'e' cannot stand in the name (letters A-Z and <)",
       "eRIKSSON"},
      {Altered(kTd3, 2, 16, 'O'), 2, 16, "'O' cannot stand in the date of birth (digits and <)",
       "74O812"},
      {Altered(kTd3, 2, 3, ' '), 2, 3,
       "' ' cannot stand in the document number (letters A-Z, digits and <)", "L8 8902C3"},
      {Altered(kTd3, 2, 21, 'Q'), 2, 21, "'Q' cannot stand in the sex (F, M, X or <)", "Q"},
      {Altered(kTd3, 2, 20, 'S'), 2, 20,
       "'S' cannot stand in the date of birth check digit (a digit)", "740812"},
      {Altered(kTd1, 2, 16, '\x1b'), 2, 16,
       "U+001B cannot stand in the nationality (letters A-Z and <)", "\x1bTO"},
      {Altered(kTd2, 1, 4, '7'), 1, 4, "'7' cannot stand in the issuing state (letters A-Z and <)",
       "U7O"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseResult r = Parse(c.text);
    ASSERT_TRUE(r.zone);
    // Counts only the forbidden character. Some of these also break check digits, such as the O in
    // the date of birth, but failing checks are not listed among the problems.
    ASSERT_EQ(r.problems.size(), 1u) << r.Reason();
    EXPECT_EQ(r.problems[0].line, c.line);
    EXPECT_EQ(r.problems[0].column, c.column);
    EXPECT_EQ(r.problems[0].what, c.what);
    EXPECT_FALSE(r.Valid());
    const Zone& z = *r.zone;
    // Each case names a field by its content alone, so all the fields a case may touch are
    // gathered. A bad check digit belongs to none of them: with 'S' in column 20 the date still
    // reads 740812.
    const std::set<std::string> fields = {
        z.primaryIdentifier, z.dateOfBirth, z.documentNumber, z.sex, z.nationality, z.issuingState};
    EXPECT_EQ(fields.count(c.field), 1u) << c.field;
  }
  // Beyond ASCII: a wide character, and a byte above 0x7F.
  std::wstring wide(kTd3.begin(), kTd3.end());
  wide[7] = L'\x00C9';
  ParseResult r = Parse(wide);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].what, "U+00C9 cannot stand in the name (letters A-Z and <)");
  // The field comes out as UTF-8, so the one wide character takes two bytes here. Lengths in bytes
  // and columns of the zone can differ.
  EXPECT_EQ(r.zone->primaryIdentifier, "ER\xC3\x89KSSON");
  // The same place given as a single byte is taken as the code point of that value. Where char is
  // signed the byte is negative, so it must be widened as unsigned to be reported as U+00C9.
  r = Parse(Altered(kTd3, 1, 8, '\xC9'));
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].what, "U+00C9 cannot stand in the name (letters A-Z and <)");
  // With two problems, the reason counts the second instead of spelling it out. Failing checks
  // differ: each of them is named.
  EXPECT_NE(Parse(Altered(Altered(kTd3, 1, 8, 'a'), 2, 1, 'b')).Reason().find("(and 1 more)"),
            std::string::npos);
}

TEST(Mrz, LongDocumentNumbersContinueInTheOptionalData) {
  // The first nine characters, D23145890, fill the number's field, and a filler in place of its
  // check digit says that the number goes on. The optional data then start with the rest, 734, its
  // check digit 9 and a filler. What follows, such as AB12, is the real optional data.
  const struct {
    std::string text;
    Format format;
    std::string number, optional;
    bool valid;
  } cases[] = {
      {"I<UTOD23145890<7349<<<<<<<<<<<\r7408122F1204159UTO<<<<<<<<<<<6\r"
       "ERIKSSON<<ANNA<MARIA<<<<<<<<<<",
       Format::kTD1, "D23145890734", "", true},
      {"I<UTOD23145890<7349<AB12<<<<<<\r7408122F1204159UTO<<<<<<<<<<<4\r"
       "ERIKSSON<<ANNA<MARIA<<<<<<<<<<",
       Format::kTD1, "D23145890734", "AB12", true},
      // The continuation's check digit altered.
      {"I<UTOD23145890<7348<<<<<<<<<<<\r7408122F1204159UTO<<<<<<<<<<<6\r"
       "ERIKSSON<<ANNA<MARIA<<<<<<<<<<",
       Format::kTD1, "D23145890734", "", false},
      {"I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<\rD23145890<UTO7408122F12041597349<<<2", Format::kTD2,
       "D23145890734", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = Parse(c.text);
    ASSERT_TRUE(r.zone);
    EXPECT_EQ(r.zone->format, c.format);
    EXPECT_EQ(r.zone->documentNumber, c.number);
    EXPECT_EQ(r.zone->optionalData, c.optional);
    EXPECT_EQ(r.Valid(), c.valid) << r.Reason();
  }
  // The long number's check digit is the one in the optional data.
  const ParseResult r = Parse(cases[2].text);
  // Altering the 9 to 8 fails the composite too, since it covers the optional data where the
  // continuation stands.
  EXPECT_EQ(FailingChecks(r), (Keys{"document_number", "composite"}));
  EXPECT_EQ(r.zone->checks[0].column, 19);
}

TEST(Mrz, AnEmptyPersonalNumberMayHaveAFillerForItsCheckDigit) {
  const std::string line1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r";
  // Column 43 holds a filler in one line and 0 in the other. Both weigh 0, so the composite is 8
  // either way.
  for (const char* line2 : {"L898902C36UTO7408122F1204159<<<<<<<<<<<<<<<8",
                            "L898902C36UTO7408122F1204159<<<<<<<<<<<<<<08"}) {
    const ParseResult r = Parse(line1 + line2);
    EXPECT_TRUE(r.Valid()) << r.Reason();
    EXPECT_EQ(r.zone->optionalData, "");
  }
  // A filler for the document number's check digit is no digit.
  const ParseResult r = Parse(Altered(kTd3, 2, 10, '<'));
  EXPECT_FALSE(r.Valid());
  // On TD3 this filler does not announce a longer number as it does on TD1 and TD2. It counts as 0
  // where the 6 gave 6 x 7 = 42, so the composite no longer ends in 0.
  EXPECT_EQ(FailingChecks(r), (Keys{"document_number", "composite"}));
}

TEST(Mrz, ANameWithoutGivenNamesHasOnlyThePrimaryIdentifier) {
  // Columns 14 and 15 hold the << that parts the two identifiers. With letters there, just the
  // single filler between ANNA and MARIA is left, which reads as a space, and the fillers that pad
  // the line do not count as a separator.
  const ParseResult r = Parse(Altered(Altered(kTd3, 1, 14, 'X'), 1, 15, 'X'));
  EXPECT_EQ(r.zone->primaryIdentifier, "ERIKSSONXXANNA MARIA");
  EXPECT_EQ(r.zone->secondaryIdentifier, "");
}

TEST(Mrz, CheckDigitsByTheSevenThreeOneRule) {
  // Weights 7, 3, 1 repeat from the left, letters count from A = 10 to Z = 35, fillers count 0,
  // and the sum's last digit is the result. 520727 gives 35+6+0+49+6+7 = 103, so 3; Z gives 35 x 7
  // = 245, so 5. An empty field sums to 0.
  const struct {
    std::u32string field;
    char digit;
  } cases[] = {{U"520727", '3'},    {U"AB2134<<<", '5'},    {U"", '0'}, {U"<<<<", '0'},
               {U"L898902C3", '6'}, {U"D23145890734", '9'}, {U"Z", '5'}};
  for (const auto& c : cases) EXPECT_EQ(ComputeCheckDigit(c.field), c.digit);
}

}  // namespace
}  // namespace OrvaneHID::mrz
