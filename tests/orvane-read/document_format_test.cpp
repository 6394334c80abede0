#include "tools/orvane-read/document_format.h"

#include <gtest/gtest.h>

namespace orvane_read {
namespace {

using Lines = std::vector<std::string>;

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
            "\"text\":\"A\\\"B\\\\C\\r\\n\\u001d\xC3\xA9\"}\n");
  EXPECT_EQ(FormatJson(1, L""), "{\"document\":1,\"lines\":[],\"text\":\"\"}\n");
}

}  // namespace
}  // namespace orvane_read
