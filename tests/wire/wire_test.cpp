// The reader's reports as bytes: what the host's output report carries and
// what the device reads back from it, and the input blocks' count byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/reports.h"

namespace {

namespace wire = OrvaneHID::wire;
using Bytes = std::vector<std::uint8_t>;

struct OutputCase {
  const char* what;
  bool enable;
  Bytes payload;
  bool encodes;
  wire::OutputReport report;  // as encoded (the status report when it does not)
  std::size_t carried;        // as the device reads it back
};

Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

TEST(WireTest, OutputReportIsWhatTheDeviceReadsBack) {
  const OutputCase cases[] = {
      {"status, disabled", false, {0}, true, {2, 0x00}, 0},
      {"status, enabled", true, {0}, true, {2, 0x80}, 0},
      {"one command byte", true, {wire::kBel}, true, {2, 0x81, 7}, 1},
      {"a lone 0 among others is payload", false, {0, 0}, true, {2, 0x02}, 2},
      {"six bytes fill the report", false, {1, 2, 3, 4, 5, 6}, true, {2, 6, 1, 2, 3, 4, 5, 6}, 6},
      {"the length counts bytes that do not travel",
       true,
       {1, 2, 3, 4, 5, 6, 7, 8},
       true,
       {2, 0x88, 1, 2, 3, 4, 5, 6},
       6},
      {"127 bytes with the enable bit fit",
       true,
       Repeat(9, 127),
       true,
       {2, 0xFF, 9, 9, 9, 9, 9, 9},
       6},
      {"128 bytes with the enable bit overflow", true, Repeat(9, 128), false, {2, 0x80}, 0},
      {"255 bytes without it fit", false, Repeat(9, 255), true, {2, 0xFF, 9, 9, 9, 9, 9, 9}, 6},
      {"256 bytes without it overflow", false, Repeat(9, 256), false, {2, 0x00}, 0},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    wire::OutputReport report{};
    EXPECT_EQ(wire::EncodeOutputReport(c.enable, c.payload, &report), c.encodes);
    EXPECT_EQ(report, c.report);
    wire::OutputReportFields fields;
    ASSERT_TRUE(wire::DecodeOutputReport(report.data(), report.size(), &fields));
    EXPECT_EQ(fields.hostEnable, (c.report[1] & 0x80) != 0);
    EXPECT_EQ(fields.carried, c.carried);
    EXPECT_EQ(fields.payload, report.data() + 2);
  }
}

TEST(WireTest, OnlyAnEightByteReportWithIdTwoIsAnOutputReport) {
  const std::uint8_t report[9] = {2, 0x81, 7};
  const std::uint8_t otherId[8] = {1, 0x81, 7};
  wire::OutputReportFields fields;
  EXPECT_FALSE(wire::DecodeOutputReport(report, 7, &fields));
  EXPECT_FALSE(wire::DecodeOutputReport(report, 9, &fields));
  EXPECT_FALSE(wire::DecodeOutputReport(otherId, 8, &fields));
  EXPECT_TRUE(wire::DecodeOutputReport(report, 8, &fields));
}

TEST(WireTest, CountByteCarriesTextCountAndReadiness) {
  for (std::size_t n = 0; n <= wire::kMaxTextPerBlock; ++n) {
    for (const bool ready : {false, true}) {
      const std::uint8_t b = wire::CountByte(n, ready);
      EXPECT_EQ(b, n | (ready ? 0x80 : 0));
      EXPECT_EQ(wire::TextCount(b), n);
      EXPECT_EQ(wire::IsReady(b), ready);
    }
  }
  // Bits 3-6 are no part of the count: a device that sets them still counts 0-7.
  EXPECT_EQ(wire::TextCount(0x7F), 7u);
  EXPECT_FALSE(wire::IsReady(0x7F));
}

}  // namespace
