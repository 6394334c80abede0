// Reading and decoding input reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transport_fixture.h"

using namespace OrvaneHID;

namespace transport_test {
namespace {

using modHidAPIs::DecodeInputReport;
using modHidAPIs::GetDeviceReady;
using modHidAPIs::ReadData;

// One whole read as the platform delivers it, with the text and the ready bit it must decode to.
struct DecodeCase {
  const char* name;
  Bytes read;
  Text text;
  bool ready;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// A block is 9 bytes: a lead byte, a byte with the ready bit and the count, and 7 data bytes.
// Seven blocks fill indexes 0 to 62 of a 64-byte read, so index 63 is the lead byte of an eighth
// block whose other bytes lie outside the read.
Bytes SevenFullBlocksAndALeadAt63() {
  Bytes b(64, 0);
  for (int block = 0; block < 7; ++block) {
    // 0x87 is the ready bit 0x80 plus a count of 7. For the last block, number 6, it stands at
    // index 55 and the data at 56 to 62.
    b[block * 9 + 1] = 0x87;
    for (int k = 0; k < 7; ++k) b[block * 9 + 2 + k] = static_cast<std::uint8_t>('a' + k);
  }
  b[63] = 'Z';
  return b;
}

// The low three bits of a block's second byte are its count, so 0x8F counts 7 and 0x78 counts 0.
// Its top bit is the ready bit, which matters in the first block only. In WorkedExample the first
// block gives A, B and CR; the second counts 2, skips the zero and gives C, and 0x44 lies beyond
// the count. A CR gets its LF only when the next non-zero byte turns up and is not an LF itself,
// which makes "AB\r\nC".
const DecodeCase kDecodes[] = {
    {"WorkedExample",
     B({0x00, 0x83, 0x41, 0x42, 0x0D, 0, 0, 0, 0, 0x00, 0x82, 0x00, 0x43, 0x44, 0, 0, 0, 0}),
     L"AB\r\nC", true},
    {"CountZeroAddsNothingButGivesReadiness", B({1, 0x80, 0x41, 0, 0, 0, 0, 0, 0}), L"", true},
    {"FullBlockReady", B({1, 0x8F, 'A', 'B', 'C', 'D', 'E', 'F', 'G'}), L"ABCDEFG", true},
    {"UnusedBitsMeanNotReadyAndCountZero", B({1, 0x78, 'A', 'B', 0, 0, 0, 0, 0}), L"", false},
    {"BytesBeyondCountIgnored", B({1, 0x02, 'A', 'B', 'C', 'D', 0, 0, 0}), L"AB", false},
    {"ZeroBytesSkipped", B({1, 0x05, 0, 'A', 0, 'B', 0, 0, 0}), L"AB", false},
    {"CrZeroLf", B({1, 0x03, 0x0D, 0x00, 0x0A, 0, 0, 0, 0}), L"\r\n", false},
    {"CrThenA", B({1, 0x02, 0x0D, 'A', 0, 0, 0, 0, 0}), L"\r\nA", false},
    {"CrLf", B({1, 0x02, 0x0D, 0x0A, 0, 0, 0, 0, 0}), L"\r\n", false},
    {"CrCrA", B({1, 0x03, 0x0D, 0x0D, 'A', 0, 0, 0, 0}), L"\r\n\r\nA", false},
    {"LfAlone", B({1, 0x01, 0x0A, 0, 0, 0, 0, 0, 0}), L"\n", false},
    {"FinalCrStaysBare", B({1, 0x02, 'A', 0x0D, 0, 0, 0, 0, 0}), L"A\r", false},
    {"CrAcrossBlocks", B({1, 0x01, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x01, 'B', 0, 0, 0, 0, 0, 0}),
     L"\r\nB", false},
    {"LaterBlockReadyBitHasNoEffect",
     B({1, 0x01, 'A', 0, 0, 0, 0, 0, 0, 0, 0x81, 'B', 0, 0, 0, 0, 0, 0}), L"AB", false},
    {"ControlBytesKept", B({1, 0x84, 0x1C, 0x02, 0x07, 0x1B, 0, 0, 0}), L"\x1c\x02\x07\x1b", true},
    {"PartialBlockAtTheEndOfTheRead", B({1, 0x81, 'A', 0, 0, 0, 0, 0, 0, 9}), L"A", true},
    {"ReadOf64HasNothingAt63", SevenFullBlocksAndALeadAt63(),
     Text(L"abcdefgabcdefgabcdefgabcdefgabcdefgabcdefgabcdefg"), true},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesBlocks) {
  const DecodeCase& c = GetParam();
  std::uint8_t buffer[modHidAPIs::kReceiveBufferSize] = {};
  std::memcpy(buffer, c.read.data(), c.read.size());
  Text text;
  OrvaneHID::Boolean cr = kFalse;
  const auto ready =
      DecodeInputReport(buffer, static_cast<std::int32_t>(c.read.size()), &text, &cr);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(ready, c.ready ? kTrue : kFalse);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DecodeTest, ::testing::ValuesIn(kDecodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, BytesAbove127GoThroughTheCodePage) {
  std::uint8_t buffer[modHidAPIs::kReceiveBufferSize] = {1, 0x02, 0xE9, 0x80};
  Text text;
  OrvaneHID::Boolean cr = kFalse;
  DecodeInputReport(buffer, 9, &text, &cr);
  EXPECT_EQ(text, (Text{platform::AnsiByteToWide(0xE9), platform::AnsiByteToWide(0x80)}));
}

TEST_F(TransportTest, WorkedExampleThroughTheBus) {
  Open();
  bus_.SendInput(reader_.Id(), B({0x00, 0x83, 0x41, 0x42, 0x0D, 0, 0, 0, 0, 0x00, 0x82, 0x00, 0x43,
                                  0x44, 0, 0, 0, 0}));
  const std::uint64_t start = Now();
  EXPECT_EQ(ReadData(100), Text(L"AB\r\nC"));
  EXPECT_EQ(GetDeviceReady(), kTrue);
  // The first read completed at once, the second waited out its time-out.
  EXPECT_EQ(Now() - start, 100u);
  EXPECT_EQ(bus_.CallCount(sim::Op::kReadFile), 2u);
  // Only the second read had to be cancelled; the first had already completed.
  EXPECT_EQ(bus_.CallCount(sim::Op::kCancelIo), 1u);
}

TEST_P(ReaderVariantTest, ReportArrivingDuringTheWaitIsReadAndTheCallReadsOn) {
  Open();
  bus_.SendInput(reader_.Id(), TextReport("A"), 30);
  bus_.SendInput(reader_.Id(), TextReport("B"), 120);
  bus_.SendInput(reader_.Id(), TextReport("C"), 300);  // after a silent 100 ms
  const std::uint64_t start = Now();
  EXPECT_EQ(ReadData(100), Text(L"AB"));
  // Each report starts the 100 ms wait afresh: A comes at 30, B at 120, which is 90 later, and the
  // call ends at 120 + 100. C, sent for 300, is left for the next call.
  EXPECT_EQ(Now() - start, 220u);
  EXPECT_EQ(ReadData(100), Text(L"C"));
}

TEST_P(ReaderVariantTest, ScannedDocumentSpanningReportsArrivesInOneCall) {
  OpenEnabled();
  const std::string text = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!?";
  sim::ScanOptions gaps;
  // The gap has to stay below the 100 ms wait, or the call would end between the two reports.
  gaps.gapMs = 60;
  ASSERT_TRUE(reader_.Scan(text, gaps));
  EXPECT_EQ(ReadData(100), Text(L"\x1c\x02") + platform::AnsiToWide(text) + L"\x03\x1d");
  // The 64 characters and 4 framing bytes make 68, more than the 49 data bytes that seven blocks
  // can hold, so the scan takes two reports.
  EXPECT_EQ(bus_.ReportsRead(reader_.Id()), 2u);
}

// The waiting CR is remembered for one ReadData call. A y after 50 ms falls in the same call and
// gets the LF before it. A y after 150 ms comes when the 100 ms wait is over, so the CR stays bare
// and the next call starts with none waiting.
TEST_P(ReaderVariantTest, CrLfRuleSpansReportsOfOneCallOnly) {
  Open();
  bus_.SendInput(reader_.Id(), TextReport("x\r"));
  bus_.SendInput(reader_.Id(), TextReport("y"), 50);
  EXPECT_EQ(ReadData(100), Text(L"x\r\ny"));

  bus_.SendInput(reader_.Id(), TextReport("x\r"));
  bus_.SendInput(reader_.Id(), TextReport("y"), 150);
  EXPECT_EQ(ReadData(100), Text(L"x\r"));
  EXPECT_EQ(ReadData(100), Text(L"y"));
}

TEST_F(TransportTest, BytesLeftByAnEarlierReadOfTheCallAreDecodedAgain) {
  Open();
  // A full report, then a short read of 10 bytes: the block at 9 of the
  // short read is what the first read left there.
  bus_.SendInput(reader_.Id(), B({1, 0x81, 'A', 0, 0, 0, 0, 0, 0, 0, 0x81, 'B'}));
  bus_.SendInput(reader_.Id(), B({1, 0x81, 'C', 0, 0, 0, 0, 0, 0, 0}), 10);
  // The first read gives A and B. The second gives C, and its block at 9 takes its count and data
  // from indexes 10 and 11, which still hold 0x81 and B.
  EXPECT_EQ(ReadData(100), Text(L"ABCB"));
}

struct ReadyCase {
  const char* name;
  std::function<void(sim::SimulatedBus&, sim::SimulatedReader&)> arrange;
  bool open;
  OrvaneHID::Boolean before;
  OrvaneHID::Boolean after;
  Text text;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

// The table is built before any fixture exists, so its cases cannot ask reader_ for its id. They
// count on the fixture's reader having id 0.
const sim::ReaderId kR = 0;

// The flag follows the last pass that says something about the reader. A time-out with the reader
// attached sets it, and a read refused because the reader is gone clears it. A wait or completion
// that fails or brings no bytes leaves it as it was, which is why before is often the opposite of
// after.
const ReadyCase kReadyCases[] = {
    {"IdleTimeoutAttached", [](auto&, auto&) {}, true, kFalse, kTrue, L""},
    {"NotReadyReportThenTimeout", [](auto& b, auto&) { b.SendInput(kR, TextReport("A", false)); },
     true, kFalse, kTrue, L"A"},
    {"NoReadInterface", [](auto&, auto&) {}, false, kTrue, kFalse, L""},
    {"Unplugged", [](auto&, auto& r) { r.Unplug(); }, true, kTrue, kFalse, L""},
    {"UnpluggedDuringTheWait", [](auto& b, auto&) { b.UnplugAfter(kR, 30); }, true, kTrue, kTrue,
     L""},
    {"ImmediateNotConnected",
     [](auto& b, auto&) { b.FailCall(sim::Op::kReadFile, 1, platform::kErrorDeviceNotConnected); },
     true, kTrue, kFalse, L""},
    {"ImmediateOtherError",
     [](auto& b, auto&) { b.FailCall(sim::Op::kReadFile, 1, platform::kErrorGenFailure); }, true,
     kFalse, kTrue, L""},
    {"ImmediateEmptyRead", [](auto& b, auto&) { b.SendInput(kR, Bytes{}); }, true, kFalse, kTrue,
     L""},
    {"EmptyCompletionChangesNothing", [](auto& b, auto&) { b.SendInput(kR, Bytes{}, 10); }, true,
     kFalse, kFalse, L""},
    {"FailedWaitKeepsTheDecodedBit",
     [](auto& b, auto&) {
       // This report completes at once, so the first wait is that of the second read. Its failure
       // ends the call, and the flag keeps the clear bit of A instead of the kTrue it began with.
       b.SendInput(kR, TextReport("A", false));
       b.FailCall(sim::Op::kWaitForSingleObject, 1, platform::kErrorInvalidHandle);
     },
     true, kTrue, kFalse, L"A"},
    {"FailedCompletionKeepsTheDecodedBit",
     [](auto& b, auto&) {
       b.SendInput(kR, TextReport("A", false));
       // The result of this read cannot be fetched, so neither its text nor its ready bit counts.
       b.SendInput(kR, TextReport("B", true), 10);
       b.FailCall(sim::Op::kGetOverlappedResult, 1, platform::kErrorGenFailure);
     },
     true, kTrue, kFalse, L"A"},
    {"ReadyReportThenTimeoutUnplugged",
     [](auto& b, auto&) {
       b.SendInput(kR, TextReport("A", true));
       // The reader is gone once A has been read, so the flag ends clear although A carried the
       // ready bit.
       b.UnplugAfterReportsRead(kR, 1);
     },
     true, kTrue, kFalse, L"A"},
};

// TransportTest is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ReadyFlagTest : public TransportTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyFlagTest, FollowsTheLastPass) {
  const ReadyCase& c = GetParam();
  if (c.open) Open();
  c.arrange(bus_, reader_);
  // Set by hand after the open, because opening clears the flag.
  State().mblnDeviceReady = c.before;
  EXPECT_EQ(ReadData(100), c.text);
  EXPECT_EQ(GetDeviceReady(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Passes, ReadyFlagTest, ::testing::ValuesIn(kReadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, ReadWithoutReadInterfaceFailsAtOnce) {
  const std::uint64_t start = Now();
  EXPECT_EQ(ReadData(500), Text());
  EXPECT_EQ(Now(), start);
  EXPECT_EQ(bus_.CallCount(sim::Op::kWaitForSingleObject), 0u);
}

TEST_P(ReaderVariantTest, UnplugAfterTheThirdReportEndsTheCallWithTheTextSoFar) {
  OpenEnabled();
  sim::ScanOptions small;
  small.blocksPerReport = 1;
  small.gapMs = 10;
  ASSERT_TRUE(reader_.Scan("ABCDEFGHIJKLMNOPQRSTU", small));  // 25 bytes: 4 reports
  bus_.UnplugAfterReportsRead(reader_.Id(), 3);
  // At 7 bytes a report, three reports carry 21 of the 25 bytes: the two framing bytes and the 19
  // letters A to S. T, U and the closing frame are lost with the fourth.
  EXPECT_EQ(ReadData(100), Text(L"\x1c\x02"
                                L"ABCDEFGHIJKLMNOPQRS"));
  EXPECT_EQ(GetDeviceReady(), kFalse);
  EXPECT_FALSE(reader_.Plugged());
}

TEST_P(ReaderVariantTest, ReportCompletingAtTheCancelIsKeptAndTheCallReadsOn) {
  Open();
  // Completes the read in the moment ReadData cancels it, at 100 ms. The cancel then finds a
  // finished read whose bytes have to be kept.
  bus_.ArriveOnNextCancel(reader_.Id(), TextReport("LATE"));
  bus_.SendInput(reader_.Id(), TextReport("MORE"), 150);
  const std::uint64_t start = Now();
  EXPECT_EQ(ReadData(100), Text(L"LATEMORE"));
  EXPECT_EQ(GetDeviceReady(), kTrue);
  // The late report counts as a delivery, so the call waits on. MORE comes at 150, and the silence
  // after it ends the call at 250.
  EXPECT_EQ(Now() - start, 250u);
  EXPECT_EQ(bus_.ReportsRead(reader_.Id()), 2u);
}

TEST_P(ReaderVariantTest, NoReadIsLeftOutstandingAfterACall) {
  Open();
  EXPECT_EQ(ReadData(100), Text());
  // A report that comes between calls waits in the platform's buffer for the
  // next read instead of landing in a read the last call abandoned.
  bus_.SendInput(reader_.Id(), TextReport("Q"), 10);
  clock_.Advance(50);
  // Still 0 after the report has arrived, so no read from the first call was there to take it.
  EXPECT_EQ(bus_.ReportsRead(reader_.Id()), 0u);
  EXPECT_EQ(ReadData(100), Text(L"Q"));
}

// Reports that complete at once, on a clock that does not move meanwhile: the
// backstop count ends the call.
TEST_F(TransportTest, BabblingReaderStopsAfterTheMostPassesThatDeliveredBytes) {
  Open();
  bus_.StartBabbling(reader_.Id(), TextReport("b", false));
  const Text text = ReadData(100);
  // Each pass delivers one b, so the length of the text is the number of passes.
  EXPECT_EQ(text, Text(modHidAPIs::kMaxReadPasses, L'b'));
  EXPECT_EQ(bus_.CallCount(sim::Op::kReadFile),
            static_cast<std::uint64_t>(modHidAPIs::kMaxReadPasses));
  // The last pass delivered bytes, so its ready bit stands.
  EXPECT_EQ(GetDeviceReady(), kFalse);
}

// A reader that sends a report every interval, for ever: one call reads for
// the read cap and stops after the first read beyond it, whatever the
// interval, and documents flow again once it falls silent.
TEST_F(TransportTest, BabblingReaderHoldsACallForTheReadCapOnly) {
  Open();
  // Every interval is shorter than the 100 ms wait, so no wait ever times out and only the cap can
  // end the call.
  for (const std::uint32_t interval : {1u, 20u, 60u, 99u}) {
    SCOPED_TRACE(interval);
    bus_.StartBabbling(reader_.Id(), TextReport("c"), interval);
    const std::uint64_t start = Now();
    const Text text = ReadData(100);
    const std::uint64_t took = Now() - start;
    EXPECT_GE(took, modHidAPIs::kMaxReadMs);
    // The cap is checked between reads, so the call can overrun it by less than one interval, the
    // time until the next report.
    EXPECT_LT(took, modHidAPIs::kMaxReadMs + interval);
    // Builds a text of the same length from c alone, which checks every character without fixing
    // how many there are.
    EXPECT_EQ(text, Text(text.size(), L'c'));
    EXPECT_GE(text.size(), modHidAPIs::kMaxReadMs / interval);
    bus_.StopBabbling(reader_.Id());
    // Without this read the leftover reports would come in front of "ok" in the next one.
    ReadData(100);  // what the babble left in the platform's buffer
    bus_.SendInput(reader_.Id(), TextReport("ok"), 10);
    EXPECT_EQ(ReadData(100), Text(L"ok"));
    EXPECT_EQ(GetDeviceReady(), kTrue);
  }
}

// A clock on which the process stops once, inside its next wait: time jumps
// on, as for a stop signal, a debugger, or a machine suspended and resumed.
class StoppingClock final : public platform::Clock {
 public:
  std::uint64_t NowMs() override { return inner_.NowMs(); }
  void WaitUntil(std::uint64_t deadlineMs) override {
    inner_.Advance(std::exchange(stopMs_, 0));
    inner_.WaitUntil(deadlineMs);
  }
  bool IsVirtual() const override { return true; }
  void StopInNextWait(std::uint64_t ms) { stopMs_ = ms; }

 private:
  platform::VirtualClock inner_{1000};
  std::uint64_t stopMs_ = 0;
};

// Stopped inside the first wait while a document's reports came: they wait
// in the platform's buffer, and the call reads them all. The time stopped
// was no reading, so the read cap does not end the call after the first.
TEST(ReadCap, AStopInsideTheFirstWaitDoesNotCountAsReading) {
  StoppingClock clock;
  sim::SimulatedReader reader(clock);
  sim::ScopedSimulation use(reader.Bus());
  ASSERT_EQ(modHidAPIs::FindReader(), kTrue);
  ASSERT_EQ(modHidAPIs::OpenHIDInterfaces(), kTrue);
  for (const std::uint64_t stopMs : {1500u, 60000u}) {
    SCOPED_TRACE(stopMs);
    reader.Bus().SendInput(reader.Id(), TextReport("ABCDEFG"), 20);
    reader.Bus().SendInput(reader.Id(), TextReport("HIJ"), 30);
    clock.StopInNextWait(stopMs);
    EXPECT_EQ(ReadData(100), Text(L"ABCDEFGHIJ"));
  }
  modHidAPIs::DiscardThreadState();
}

// Runs the ReaderVariantTest cases of this file once for each input report variant.
INSTANTIATE_TEST_SUITE_P(Variants, ReaderVariantTest, orvane_test::kInputReportVariants,
                         orvane_test::InputReportVariantName);

}  // namespace
}  // namespace transport_test
