// Integrity: many documents (random lengths and contents, random report
// splits and gaps) through the poll cycle. Every document scanned while the
// reader is enabled arrives exactly once, byte for byte as the framing and
// CR/LF rules make it; none arrives while it is disabled. A babbling reader
// holds the client thread no longer than the read cap allows.
//
// ORVANE_INTEGRITY_DOCS sets the number of documents (default 100000).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/robust/reference.h"
#include "tests/robust/world.h"

using namespace OrvaneHID;

namespace robust {
namespace {

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Every byte value, zero included (the decoder drops zeros, as the expected
// text does too).
std::string RandomText(std::mt19937& rng) {
  const std::size_t n = 1 + rng() % 80;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned pick = rng() % 10;
    // CR, LF and the framing bytes often, to exercise the rules around them.
    static const char kSpecial[] = {'\r', '\n', 28, 2, 3, 29, 0};
    const char c = pick < 3 ? kSpecial[rng() % sizeof kSpecial] : static_cast<char>(rng() % 256);
    // Never the lead-out inside a document, zeros (which the decoder drops)
    // between its two bytes or not: that is where a document ends.
    const std::size_t last = s.find_last_not_of('\0');
    if (c == 29 && last != std::string::npos && s[last] == 3) continue;
    s += c;
  }
  return s;
}

// A split whose reports fit in the bus's input buffer even when all of them
// arrive before the host reads.
sim::ScanOptions RandomSplit(std::mt19937& rng, std::size_t bytes) {
  sim::ScanOptions o;
  do {
    o.textBytesPerBlock = 1 + rng() % 7;
    o.blocksPerReport = 1 + rng() % 7;
  } while ((bytes + o.textBytesPerBlock * o.blocksPerReport - 1) /
               (o.textBytesPerBlock * o.blocksPerReport) >
           30);
  // Gaps stay below the 100 ms poll read, and the whole document within the
  // read cap, so one poll takes the whole document.
  const std::size_t per = o.textBytesPerBlock * o.blocksPerReport;
  o.firstDelayMs = rng() % 100;
  o.gapMs = GapWithinOneRead((bytes + per - 1) / per, rng() % 100);
  return o;
}

OrvaneHID::Text Expected(const std::string& text) {
  return Stripped(Delivered(std::string("\x1c\x02", 2) + text + "\x03\x1d"));
}

TEST(Integrity, EveryDocumentScannedWhileEnabledArrivesOnceAndExact) {
  const std::uint32_t documents = EnvNumber("ORVANE_INTEGRITY_DOCS", 100000);
  std::mt19937 rng(4242);
  World w;
  ASSERT_EQ(w.obj->OpenDevice(), OrvaneHID::OPOS_SUCCESS);
  w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  ASSERT_EQ(w.obj->GetDeviceEnabled(), OrvaneHID::kTrue);

  std::uint32_t checked = 0, whileDisabled = 0;
  for (std::uint32_t i = 0; i < documents; ++i) {
    const std::string text = RandomText(rng);
    const sim::ScanOptions split = RandomSplit(rng, text.size() + 4);
    if (i % 50 == 49) {
      // A document scanned while disabled is read and dropped.
      w.obj->SetDeviceEnabled(OrvaneHID::kFalse);
      sim::ScanOptions forced = split;
      forced.force = true;
      ASSERT_TRUE(w.bus.Scan(w.reader, text, forced));
      w.Pump(600);
      ASSERT_TRUE(w.sink->events.empty()) << "delivered while disabled, document " << i;
      w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
      ASSERT_EQ(w.obj->GetDeviceEnabled(), OrvaneHID::kTrue);
      ++whileDisabled;
      continue;
    }
    ASSERT_TRUE(w.bus.Scan(w.reader, text, split)) << "document " << i;
    ASSERT_TRUE(w.PumpUntil([&] { return !w.sink->events.empty(); }, 5000))
        << "document " << i << " never arrived";
    // One more poll: nothing of this document may come a second time.
    w.Pump(200);
    ASSERT_EQ(w.sink->events.size(), 1u) << "document " << i << " arrived more than once";
    ASSERT_EQ(w.sink->events[0], DataEventOf(Expected(text))) << "document " << i;
    ASSERT_EQ(w.obj->GetLastRead(), Expected(text));
    w.sink->events.clear();
    w.bus.ClearOutputLog(w.reader);
    ++checked;
  }
  std::printf("[ integrity] %u documents delivered exactly, %u scanned while disabled dropped\n",
              checked, whileDisabled);
  RecordProperty("documents", static_cast<int>(checked + whileDisabled));
}

// The last report of each document completes the poll's read just as the
// read is cancelled after its wait: it is still read, once, and the document
// arrives whole.
TEST(Integrity, AReportThatArrivesAtTheCancelIsKept) {
  std::mt19937 rng(77);
  World w;
  ASSERT_EQ(w.obj->OpenDevice(), OrvaneHID::OPOS_SUCCESS);
  w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  ASSERT_EQ(w.obj->GetDeviceEnabled(), OrvaneHID::kTrue);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = RandomText(rng);
    const sim::ScanOptions split = RandomSplit(rng, text.size() + 4);
    const auto reports =
        DocumentReports(text, true, split.textBytesPerBlock, split.blocksPerReport, true);
    for (std::size_t r = 0; r + 1 < reports.size(); ++r) w.bus.SendInput(w.reader, reports[r]);
    w.bus.ArriveOnNextCancel(w.reader, reports.back());
    ASSERT_TRUE(w.PumpUntil([&] { return !w.sink->events.empty(); }, 5000)) << "document " << i;
    w.Pump(200);
    ASSERT_EQ(w.sink->events.size(), 1u) << "document " << i;
    ASSERT_EQ(w.sink->events[0], DataEventOf(Expected(text))) << "document " << i;
    w.sink->events.clear();
    w.bus.ClearOutputLog(w.reader);
  }
}

// One poll cycle while the reader never falls silent: it returns after the
// read cap, and the time it held the thread is bounded by the cap (on the
// virtual clock, reports back to back take no time: the backstop count ends
// those).
class BabblingReader : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BabblingReader, HoldsTheThreadNoLongerThanTheReadCap) {
  const std::uint32_t interval = GetParam();
  World w;
  ASSERT_EQ(w.obj->OpenDevice(), OrvaneHID::OPOS_SUCCESS);
  w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  // Each report carries one text byte, so the cap shows in the text too.
  robust::Bytes report = StatusInputReport(true);
  report[1] = 0x81;
  report[2] = 'Z';
  w.bus.StartBabbling(w.reader, report, interval);
  const std::uint64_t reads = w.bus.CallCount(sim::Op::kReadFile);
  std::uint64_t longest = 0;
  for (int poll = 0; poll < 5; ++poll) {
    const std::uint64_t start = w.clock.NowMs();
    const std::uint64_t before = w.sink->events.size();
    ASSERT_TRUE(w.PumpUntil([&] { return w.sink->events.size() > before; }, 60000));
    longest = std::max(longest, w.clock.NowMs() - start);
    EXPECT_LE(w.sink->events.back().text.size(),
              static_cast<std::size_t>(modHidAPIs::kMaxReadPasses));
  }
  // 40 ms until the poll, then reads for the cap and one interval beyond it,
  // and the wait of a poll that found nothing.
  const std::uint64_t cap = 40 + modHidAPIs::kMaxReadMs + interval + 100;
  EXPECT_LE(longest, cap);
  EXPECT_LE(w.bus.CallCount(sim::Op::kReadFile) - reads, 5u * (modHidAPIs::kMaxReadPasses + 1));
  // Once it stops, documents flow again.
  w.bus.StopBabbling(w.reader);
  w.Pump(1000);
  w.sink->events.clear();
  ASSERT_TRUE(w.bus.Scan(w.reader, "QUIET"));
  ASSERT_TRUE(w.PumpUntil([&] { return !w.sink->events.empty(); }, 2000));
  EXPECT_EQ(w.sink->events.back(), DataEventOf(L"QUIET"));
  std::printf("[ babble   ] every %u ms: longest poll %llu ms (cap %llu ms)\n", interval,
              static_cast<unsigned long long>(longest), static_cast<unsigned long long>(cap));
}

INSTANTIATE_TEST_SUITE_P(Intervals, BabblingReader, ::testing::Values(0u, 1u, 10u, 60u),
                         [](const auto& info) {
                           return "every_" + std::to_string(info.param) + "_ms";
                         });

}  // namespace
}  // namespace robust
