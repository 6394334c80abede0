// The report descriptor walker: the layouts of real descriptors, and refusal
// of malformed ones.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "sim/device_model.h"

using namespace OrvaneHID;

namespace {

using platform::hidraw::ParseReportDescriptor;
using Bytes = std::vector<std::uint8_t>;

// Lengths are in bytes: 0 when the descriptor has no report of that type, otherwise the longest
// report's data plus one leading byte, counted even when reports are unnumbered.
struct Layout {
  std::uint32_t input, output, feature;
  bool inputNumbered, outputNumbered;
};

struct Case {
  const char* name;
  Bytes descriptor;
  bool valid;
  Layout layout;
};

// In the two-report case, report 1 has 1 x 3 bits, so 1 byte, and report 2 has 8 x 9 bits, so 9
// bytes; the leading byte makes 10. In the push and pop case, the pop restores the count of 4
// after it was set to 60, giving 4 + 1 = 5, not 61.
const Case kCases[] = {
    {"reader input, unnumbered",
     sim::InputReportDescriptor(sim::InputReports::kUnnumbered),
     true,
     {64, 0, 0, false, false}},
    {"reader input, numbered",
     sim::InputReportDescriptor(sim::InputReports::kNumbered),
     true,
     {64, 0, 0, true, false}},
    {"reader output", sim::OutputReportDescriptor(), true, {0, 8, 0, false, true}},
    {"empty", {}, true, {0, 0, 0, false, false}},
    // Bits are summed per report and rounded up to bytes; the longest counts.
    {"two reports",
     {0x85, 1, 0x75, 1, 0x95, 3, 0x81, 2, 0x85, 2, 0x75, 8, 0x95, 9, 0x81, 2, 0x91, 2},
     true,
     {10, 10, 0, true, true}},
    {"push and pop",
     {0x75, 8, 0x95, 4, 0xA4, 0x95, 60, 0xB4, 0x81, 2, 0xB1, 2},
     true,
     {5, 0, 5, false, false}},
    {"long item skipped",
     {0xFE, 2, 0x10, 0xAA, 0xBB, 0x75, 8, 0x95, 2, 0x81, 2},
     true,
     {3, 0, 0, false, false}},
    {"four-byte data",
     {0x77, 8, 0, 0, 0, 0x97, 7, 0, 0, 0, 0x81, 2},
     true,
     {8, 0, 0, false, false}},
    {"item cut short", {0x75, 8, 0x96, 0x3F}, false, {}},
    {"long item cut short", {0xFE, 5, 0x10, 1, 2}, false, {}},
    {"report ID 0", {0x85, 0, 0x75, 8, 0x95, 1, 0x81, 2}, false, {}},
    {"report ID above 255", {0x86, 0x00, 0x01, 0x75, 8, 0x95, 1, 0x81, 2}, false, {}},
    {"pop without push", {0xB4}, false, {}},
    {"numbered and unnumbered", {0x75, 8, 0x95, 1, 0x81, 2, 0x85, 1, 0x81, 2}, false, {}},
    {"report too long", {0x77, 0xFF, 0xFF, 0, 0, 0x97, 0xFF, 0xFF, 0, 0, 0x81, 2}, false, {}},
};

TEST(ReportDescriptor, LayoutsAndRefusals) {
  for (const Case& c : kCases) {
    const auto layout = ParseReportDescriptor(c.descriptor.data(), c.descriptor.size());
    // Ends the test on a mismatch, so below this line a missing layout is an expected refusal.
    ASSERT_EQ(layout.has_value(), c.valid) << c.name;
    if (!layout) continue;
    EXPECT_EQ(layout->input.byteLength, c.layout.input) << c.name;
    EXPECT_EQ(layout->output.byteLength, c.layout.output) << c.name;
    EXPECT_EQ(layout->feature.byteLength, c.layout.feature) << c.name;
    EXPECT_EQ(layout->input.numbered, c.layout.inputNumbered) << c.name;
    EXPECT_EQ(layout->output.numbered, c.layout.outputNumbered) << c.name;
  }
  const auto reader = ParseReportDescriptor(sim::OutputReportDescriptor().data(),
                                            sim::OutputReportDescriptor().size());
  // The set is indexed by report ID. The dereference relies on the table having already asserted
  // that this descriptor parses.
  EXPECT_TRUE(reader->output.ids.test(2));
  EXPECT_EQ(reader->output.ids.count(), 1u);
}

// Every prefix of a valid descriptor either parses or is refused, never read
// past its end (the sanitizer stages check the reads).
TEST(ReportDescriptor, EveryTruncationIsHandled) {
  // Mixes items with zero, one, two and four data bytes and a long item (0xFE), so cuts fall
  // inside each form.
  const Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0xFE, 0x01, 0x00,
                   0x00, 0x75, 0x08, 0x97, 0x3F, 0x00, 0x00, 0x00, 0x81, 0x02, 0xC0};
  for (std::size_t n = 0; n <= d.size(); ++n) {
    // Copied so that the buffer ends with the prefix; a read past it would otherwise land on the
    // rest of d unnoticed.
    const Bytes prefix(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    const auto layout = ParseReportDescriptor(prefix.data(), prefix.size());
    // A cut between items may still parse, so only the full length has a fixed result: 63 data
    // bytes plus the ID byte.
    if (n == d.size()) {
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(layout->input.byteLength, 64u);
    }
  }
}

}  // namespace
