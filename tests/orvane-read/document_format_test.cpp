#include "tools/shared/document_format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane_tools {
namespace {

using Lines = std::vector<std::string>;

// A line end closes a line and does not open another: "A\nB\n" gives two lines, "\r\n" one empty
// line and "" none. CR LF counts as a single end, or "A\r\nB" would gain an empty line in the
// middle.
TEST(DocumentFormat, SplitsLinesAtEveryLineEnd) {
  const struct {
    std::wstring text;
    Lines lines;
  } cases[] = {
      {L"", {}},
      {L"ABC", {"ABC"}},
      {L"A\r\nB\r\n", {"A", "B"}},
      {L"A\rB", {"A", "B"}},
      {L"A\nB\n", {"A", "B"}},
      {L"A\r\n\r\nB", {"A", "", "B"}},
      {L"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentLines(c.text), c.lines);
}

TEST(DocumentFormat, PlainIsTheLinesAndAnEmptyLine) {
  EXPECT_EQ(FormatPlain(L"P<UTO\r\nL898\r\n"), "P<UTO\nL898\n\n");
}

TEST(DocumentFormat, JsonEscapesWhatJsonMust) {
  EXPECT_EQ(FormatJson(2, L"A\"B\\C\r\n\x1D\x00E9"),
            "{\"document\":2,\"lines\":[\"A\\\"B\\\\C\",\"\\u001d\xC3\xA9\"],"
            "\"text\":\"A\\\"B\\\\C\\r\\n\\u001d\xC3\xA9\",\"mrz\":null}\n");
  EXPECT_EQ(FormatJson(1, L""), "{\"document\":1,\"lines\":[],\"text\":\"\",\"mrz\":null}\n");
}

// Every character a terminal takes as a control, and the escape itself.
TEST(DocumentFormat, PlainShowsEveryControlCharacterEscaped) {
  std::wstring line;
  std::string shown;
  // Together the two tests below leave 0x00 to 0x1F without CR and LF, then 0x7F, and 0x80 to
  // 0x9F.
  for (wchar_t c = 0; c < 0xA0; ++c) {
    if (c == L'\r' || c == L'\n') continue;  // these end lines
    if (c >= 0x20 && c < 0x7F) continue;
    line.push_back(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    shown += buf;
  }
  // The backslash is doubled, so a document that really contains the characters \x1b can't be
  // mistaken for an escaped control.
  line += L"\\A\x00E9";
  shown += "\\\\A\xC3\xA9";
  EXPECT_EQ(FormatPlain(line + L"\r\n\x1b[2J\r\n"), shown + "\n\\x1b[2J\n\n");
  const std::string plain = FormatPlain(line);
  for (const char ch : plain) {
    const auto c = static_cast<unsigned char>(ch);
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << static_cast<int>(c);
  }
  // The loop lets through bytes from 0x80 up, since UTF-8 needs them for U+00E9. A raw U+0080
  // would pass it as C2 80, so it is looked for here.
  EXPECT_EQ(plain.find("\xC2\x80"), std::string::npos);
  // The JSON keeps the text exact: only JSON's own escapes.
  const std::string json = FormatJson(1, L"\x1b\x07\x9b\\");
  EXPECT_NE(json.find("\"text\":\"\\u001b\\u0007\xC2\x9B\\\\\""), std::string::npos) << json;
}

// JSON's own escapes and no others, the same for every character: the short
// forms for \", \\, \n, \r and \t, \u00xx for every other C0 control
// and for DEL (never \b or \f), anything else as its UTF-8.
TEST(DocumentFormat, JsonEscapesEachCharacterOneWay) {
  std::wstring text;
  std::string expected;
  for (wchar_t c = 0; c < 0x100; ++c) {
    if (c == L'\r' || c == L'\n') continue;  // these end lines
    text.push_back(c);
    char buf[8];
    if (c == L'"' || c == L'\\') {
      expected += std::string("\\") + static_cast<char>(c);
    } else if (c == L'\t') {
      expected += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      expected += buf;
    } else if (c < 0x80) {
      expected += static_cast<char>(c);
    } else {
      expected += static_cast<char>(0xC0 | (c >> 6));
      expected += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  EXPECT_EQ(FormatJson(1, text), "{\"document\":1,\"lines\":[\"" + expected + "\"],\"text\":\"" +
                                     expected + "\",\"mrz\":null}\n");
}

// Two lines of 44 characters, each followed by CR LF, so the second line begins at index 46.
const wchar_t kTd3[] =
    L"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r\n"
    L"L898902C36UTO7408122F1204159ZE184226B<<<<<10\r\n";

TEST(DocumentFormat, JsonCarriesTheZoneAndTheAnswer) {
  const std::string json = FormatJson(1, kTd3);
  EXPECT_NE(
      json.find(",\"mrz\":{\"format\":\"TD3\",\"document_code\":\"P\",\"issuing_state\":"
                "\"UTO\",\"primary_identifier\":\"ERIKSSON\",\"secondary_identifier\":"
                "\"ANNA MARIA\",\"document_number\":\"L898902C3\",\"nationality\":\"UTO\","
                "\"date_of_birth\":\"740812\",\"sex\":\"F\",\"date_of_expiry\":\"120415\","
                "\"optional_data\":\"ZE184226B\",\"optional_data_2\":\"\",\"check_digits\":{"
                "\"document_number\":true,\"date_of_birth\":true,\"date_of_expiry\":true,"
                "\"optional_data\":true,\"composite\":true},\"problems\":[],\"valid\":true}}"),
      std::string::npos)
      << json;
  std::wstring damaged = kTd3;
  // Index 6 is the R of ERIKSSON. Problems count columns from 1, hence column 7 below.
  damaged[6] = L'e';
  damaged[65] = L'3';  // the date of birth's check digit
  Report bad;
  bad.verified = true;
  bad.failure = "why \"not\"";
  const std::string badJson = FormatJson(2, damaged, bad);
  EXPECT_NE(badJson.find("\"date_of_birth\":false"), std::string::npos) << badJson;
  EXPECT_NE(badJson.find("\"problems\":[{\"line\":1,\"column\":7,\"what\":\"'e' cannot stand in "
                         "the name (letters A-Z and <)\"}],\"valid\":false},\"read\":\"bad\","
                         "\"reason\":\"why \\\"not\\\"\"}\n"),
            std::string::npos)
      << badJson;
  Report good;
  // A verified report with an empty failure reads as good, and a failure text makes it bad.
  // Without verified, "read" is left out altogether.
  good.verified = true;
  EXPECT_NE(FormatJson(3, kTd3, good).find("\"valid\":true},\"read\":\"good\"}\n"),
            std::string::npos);
}

// A document the reader never ended is marked so in both forms, and only then.
TEST(DocumentFormat, AnIncompleteDocumentIsMarked) {
  Report cut;
  cut.incomplete = true;
  EXPECT_NE(FormatJson(1, L"P<UTO", cut).find(",\"mrz\":null,\"incomplete\":true}\n"),
            std::string::npos);
  EXPECT_EQ(FormatJson(1, L"P<UTO").find("incomplete"), std::string::npos);
  EXPECT_EQ(FormatPlain(L"P<UTO", cut),
            "P<UTO\nINCOMPLETE: the reader never ended this document\n\n");
  EXPECT_EQ(FormatPlain(L"P<UTO"), "P<UTO\n\n");
}

TEST(DocumentFormat, PlainShowsTheZoneAndMarksAFailedRead) {
  Report report;
  report.showZone = true;
  const std::string plain = FormatPlain(kTd3, report);
  for (const char* line : {"\n  surname           ERIKSSON\n", "\n  given names       ANNA MARIA\n",
                           "\n  check digits      document number ok, date of birth ok, date of "
                           "expiry ok, optional data ok, composite ok\n"})
    EXPECT_NE(plain.find(line), std::string::npos) << plain;
  // No line ends with spaces, empty fields included (TD1 has several).
  const std::string td1 = FormatPlain(
      L"I<UTOD231458907<<<<<<<<<<<<<<<\r\n7408122F1204159UTO<<<<<<<<<<<6\r\n"
      L"ERIKSSON<<ANNA<MARIA<<<<<<<<<<\r\n",
      report);
  for (const std::string& output : {plain, td1}) {
    EXPECT_EQ(output.find(" \n"), std::string::npos) << output;
  }
  // The label of an empty field is still printed, without the padding that would come before a
  // value.
  EXPECT_NE(td1.find("\n  optional data 2\n"), std::string::npos) << td1;
  report.verified = true;
  // The failure text is escaped like the document's own, so a control character in it can't reach
  // the terminal.
  report.failure = "no zone \x1b";
  const std::string failed = FormatPlain(L"HELLO\r\n", report);
  EXPECT_EQ(failed,
            "HELLO\n  not a machine-readable zone: 1 line; a zone has 2 lines (TD2, TD3, MRV-A, "
            "MRV-B) or 3 (TD1)\nFAILED: no zone \\x1b\n\n");
}

}  // namespace
}  // namespace orvane_tools
