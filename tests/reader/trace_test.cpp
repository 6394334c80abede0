// The component's trace: what a poll cycle writes, that a document's text
// appears only at the second level, and that a failure caught at a boundary
// is traced there.
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/reader/reader_fixture.h"

using namespace OrvaneHID;

namespace reader_test {
namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

void Collect(const std::string& line) { Lines().push_back(line); }

class TraceTest : public ReaderTest {
 protected:
  TraceTest() {
    Lines().clear();
    platform::trace::SetSink(&Collect);
    platform::trace::SetLevel(platform::trace::Level::kCalls);
  }
  ~TraceTest() override {
    reader->CloseDevice();
    platform::trace::SetLevel(platform::trace::Level::kOff);
    platform::trace::SetSink(nullptr);
  }

  std::size_t Count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
  void ScanOne() {
    OpenAndEnable(reader);
    ASSERT_TRUE(bus.Scan(device, kPassport));
    ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  }
};

// A document held without its lead-out until the time bound: the trace says
// that it is delivered incomplete, and how much was held for how long.
TEST_F(TraceTest, ADocumentCutAtTheHoldBoundIsTraced) {
  OpenAndEnable(reader);
  sim::ScanOptions leadInOnly;
  leadInOnly.framed = false;
  ASSERT_TRUE(bus.Scan(device, "\x1c\x02XY", leadInOnly));
  ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return !sink->data.empty(); },
                                            clsLKM260::kMaxHeldMs + 1000));
  EXPECT_EQ(Count("poll: a document without its lead-out, 4 characters held for "), 1u);
  EXPECT_EQ(Count("is delivered incomplete"), 1u);
}

TEST_F(TraceTest, APollCycleWritesItsCallsPollsCommandsAndEvents) {
  ScanOne();
  for (const auto& line : Lines()) EXPECT_EQ(line.rfind("orvane-trace ", 0), 0u) << line;
  EXPECT_GT(Count("call CreateFileA(\"\\\\?\\hid#"), 0u);
  EXPECT_GT(Count("call ReadFile("), 0u);
  EXPECT_GT(Count("call WaitForSingleObject("), 0u);
  EXPECT_GT(Count("command \"ESCI\""), 0u);
  // The poll's read still holds the framing, the event's text no longer.
  const std::string length = std::to_string(kPassportReceived.size()) + " chars";
  EXPECT_EQ(Count("poll: read " + std::to_string(kPassportReceived.size() + 4) + " chars"), 1u);
  EXPECT_EQ(Count("event DataEvent(" + length + ") to 1 sinks"), 1u);
  // At the first level a document shows only as its length.
  EXPECT_EQ(Count("ERIKSSON"), 0u);
}

TEST_F(TraceTest, ADocumentsTextOnlyAtTheSecondLevel) {
  platform::trace::SetLevel(platform::trace::Level::kText);
  ScanOne();
  EXPECT_EQ(Count("event DataEvent(\"P<UTOERIKSSON"), 1u);
  EXPECT_GT(Count("\\x0d\\x0a"), 0u);
}

TEST_F(TraceTest, OffWritesNothing) {
  platform::trace::SetLevel(platform::trace::Level::kOff);
  ScanOne();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceTest, AFailureCaughtAtABoundaryIsTracedWithWhatWasLost) {
  sink->onData = [](const Text&) { throw std::runtime_error("the handler broke"); };
  ScanOne();
  EXPECT_EQ(Count("failure event sink: the handler broke; lost: "), 1u);
}

TEST_F(TraceTest, AFailedWriteIsTracedWithTheWritersText) {
  OpenAndEnable(reader);
  bus.FailCall(sim::Op::kWriteFile, 1, platform::kErrorGenFailure);
  reader->LastReadSuccess(kTrue);
  EXPECT_EQ(Count("write failed: BEL: "), 1u);
}

}  // namespace
}  // namespace reader_test
