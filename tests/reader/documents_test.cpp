// One document, one DataEvent: documents that wait together are delivered
// one by one, a document that comes in several reads is joined, and the
// bound on what a reader that never ends its document can make us hold.
#include <gtest/gtest.h>

#include "tests/reader/reader_fixture.h"
#include "wire/document_framing.h"

using namespace OrvaneHID;

namespace reader_test {
namespace {

namespace framing = OrvaneHID::framing;
constexpr wchar_t FS = 28, STX = 2, ETX = 3, GS = 29;

// The text of `s`, with '[' for the lead-in and ']' for the lead-out.
Text Framed(const std::string& s) {
  Text out;
  for (const char c : s) {
    if (c == '[')
      out += {FS, STX};
    else if (c == ']')
      out += {ETX, GS};
    else
      out += static_cast<wchar_t>(c);
  }
  return out;
}

struct SplitCase {
  std::string in;
  std::vector<std::string> complete;
  std::string open;
};

TEST(SplitDocuments, CutsAtEveryFrameAndKeepsEveryCharacter) {
  const SplitCase cases[] = {
      {"[A]", {"[A]"}, ""},
      {"[DOC-A][DOC-B]", {"[DOC-A]", "[DOC-B]"}, ""},
      {"[A][B][C]", {"[A]", "[B]", "[C]"}, ""},
      // Text outside any frame is a piece of its own, as it came.
      {"XYZ", {"XYZ"}, ""},
      {"XY[A]Z", {"XY", "[A]", "Z"}, ""},
      {"[]", {"[]"}, ""},
      // A frame ends at the first lead-out after its lead-in.
      {"[[A]]", {"[[A]", "]"}, ""},
      // A lead-in whose lead-out has not come, or half a lead-in, stays open.
      {"[A][B", {"[A]"}, "[B"},
      {"[AB\x03", {}, "[AB\x03"},
      {"[A]\x1c", {"[A]"}, "\x1c"},
      {"\x1c", {}, "\x1c"},
      {"", {}, ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.in);
    const framing::Pieces pieces = framing::SplitDocuments(Framed(c.in));
    std::vector<Text> expected;
    for (const std::string& s : c.complete) expected.push_back(Framed(s));
    EXPECT_EQ(pieces.complete, expected);
    EXPECT_EQ(pieces.open, Framed(c.open));
    Text joined;
    for (const Text& t : pieces.complete) joined += t;
    EXPECT_EQ(joined + pieces.open, Framed(c.in));
  }
}

TEST(SplitDocuments, AWholeDocumentEndsAtItsLeadOut) {
  EXPECT_TRUE(framing::EndsWithWholeDocument(Framed("[A]")));
  EXPECT_TRUE(framing::EndsWithWholeDocument(Framed("[]")));
  EXPECT_TRUE(framing::EndsWithWholeDocument(Framed("[A]XY[B]")));
  EXPECT_FALSE(framing::EndsWithWholeDocument(Framed("[A")));
  EXPECT_FALSE(framing::EndsWithWholeDocument(Framed("A]")));  // no lead-in: no frame
  EXPECT_FALSE(framing::EndsWithWholeDocument(Framed("[A]]")));
  EXPECT_FALSE(framing::EndsWithWholeDocument(Framed("[A][B")));
}

// The scanner a read's completion test uses agrees with the whole test on
// the joined text, report by report, whatever was held before the read.
TEST(SplitDocuments, TheScannerAgreesWithTheWholeTestAsTheTextGrows) {
  const std::string helds[] = {"", "[", "[A", "[A\x03", "\x1c", "XY"};
  const std::string texts[] = {"[A]",
                               "A]",
                               "]",
                               "\x02"
                               "B]",
                               "[A]XY[B]",
                               "[[A]]",
                               "[A][B",
                               "\x1d",
                               "\x03\x1d[C]Z",
                               "\x1c\x1c\x02"
                               "D\x03\x03\x1d"};
  for (const std::string& held : helds) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(held + "|" + text);
      framing::FrameScanner scanner(Framed(held), true);
      const Text all = Framed(text);
      for (std::size_t n = 1; n <= all.size(); ++n) {
        const Text soFar = all.substr(0, n);
        EXPECT_EQ(scanner.EndsWithWholeDocument(soFar),
                  framing::EndsWithWholeDocument(Framed(held) + soFar))
            << n;
      }
    }
  }
}

class DocumentsTest : public ReaderTest {
 protected:
  // Two documents whose reports are all waiting when the next poll reads, as
  // for a client that did not pump between two scans.
  void ScanTwoWithoutPumping() {
    ASSERT_TRUE(bus.Scan(device, "DOC-A"));
    ASSERT_TRUE(bus.Scan(device, "DOC-B"));
  }
  // The reports of a document of `bytes` characters, `gapMs` apart.
  void ScanLong(std::size_t bytes, std::uint32_t gapMs) {
    sim::ScanOptions o;
    o.gapMs = gapMs;
    ASSERT_TRUE(bus.Scan(device, LongText(bytes), o));
  }
  static std::string LongText(std::size_t bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes; ++i) s += static_cast<char>('A' + i % 26);
    return s;
  }
  // The bytes of `s` (see Framed) as the reader sends them, unframed by the
  // simulator and sent whatever the reader's state.
  void Raw(const std::string& s, std::uint32_t firstDelayMs = 0, std::uint32_t gapMs = 10) {
    sim::ScanOptions o;
    o.framed = false;
    o.force = true;
    o.firstDelayMs = firstDelayMs;
    o.gapMs = gapMs;
    std::string bytes;
    for (const wchar_t c : Framed(s)) bytes += static_cast<char>(c);
    ASSERT_TRUE(bus.Scan(device, bytes, o));
  }
  std::vector<bool> incomplete;
  void RecordIncomplete() {
    sink->onData = [this](const Text&) { incomplete.push_back(reader->LastReadIncomplete()); };
  }
  std::vector<Text> lastReads;
  void RecordLastReads() {
    sink->onData = [this](const Text&) { lastReads.push_back(reader->GetLastRead()); };
  }
};

TEST_F(DocumentsTest, DocumentsWaitingAtOnePollAreOneEventEachInOrder) {
  OpenAndEnable(reader);
  RecordLastReads();
  ScanTwoWithoutPumping();
  ASSERT_TRUE(PumpUntilDocuments(*sink, 2));
  Pump(300);
  EXPECT_EQ(sink->data, (std::vector<Text>{L"DOC-A", L"DOC-B"}));
  EXPECT_EQ(lastReads, (std::vector<Text>{L"DOC-A", L"DOC-B"}));
  reader->CloseDevice();
}

TEST_F(DocumentsTest, TextOutsideAnyFrameIsDeliveredAsItCame) {
  OpenAndEnable(reader);
  sim::ScanOptions bare;
  bare.framed = false;
  ASSERT_TRUE(bus.Scan(device, "XYZ", bare));
  ASSERT_TRUE(bus.Scan(device, "DOC"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 2));
  EXPECT_EQ(sink->data, (std::vector<Text>{L"XYZ", L"DOC"}));
  reader->CloseDevice();
}

// With AutoDisable, one document per enable: the second waits, read but not
// delivered, until the client enables again.
TEST_F(DocumentsTest, AutoDisableHoldsTheRestUntilTheNextEnable) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  ScanTwoWithoutPumping();
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  Pump(1000);
  EXPECT_EQ(sink->data, std::vector<Text>{L"DOC-A"});
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  reader->SetDeviceEnabled(kTrue);
  ASSERT_TRUE(PumpUntilDocuments(*sink, 2));
  EXPECT_EQ(sink->data, (std::vector<Text>{L"DOC-A", L"DOC-B"}));
  EXPECT_EQ(reader->GetLastRead(), L"DOC-B");
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  reader->CloseDevice();
}

TEST_F(DocumentsTest, ClearInputDiscardsTheDocumentsWaiting) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  ScanTwoWithoutPumping();
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  EXPECT_EQ(reader->ClearInput(), OPOS_SUCCESS);
  reader->SetDeviceEnabled(kTrue);
  Pump(1000);
  EXPECT_EQ(sink->data, std::vector<Text>{L"DOC-A"});
  reader->CloseDevice();
}

// A document still arriving when a read ends at its cap, at the reader's
// pace or slower: it is joined and delivered once, whole.
TEST_F(DocumentsTest, ADocumentLongerThanOneReadIsJoined) {
  struct Case {
    std::size_t bytes;
    std::uint32_t gapMs;
  };
  // 4096 characters are 84 reports; 1001 reports back to back as a real
  // bus sends them, 4 ms apart.
  for (const Case c : {Case{4096, 10}, Case{4096, 30}, Case{1001 * 49 - 4, 4}}) {
    SCOPED_TRACE(c.gapMs);
    OpenAndEnable(reader);
    ScanLong(c.bytes, c.gapMs);
    ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return !sink->data.empty(); }, 10000));
    Pump(500);
    ASSERT_EQ(sink->data.size(), 1u);
    EXPECT_EQ(sink->data[0], Wide(LongText(c.bytes)));
    EXPECT_FALSE(reader->LastReadIncomplete());
    reader->CloseDevice();
    sink->data.clear();
  }
}

// A reader that sends a lead-in and then never its lead-out: what is held is
// delivered, marked incomplete, once it reaches the size bound (a reader
// that keeps sending) or the time bound (one that falls silent).
TEST_F(DocumentsTest, ADocumentWithoutItsLeadOutIsDeliveredIncompleteAtTheBound) {
  for (const bool babbling : {true, false}) {
    SCOPED_TRACE(babbling);
    OpenAndEnable(reader);
    Pump(200);
    const std::uint64_t start = clock.NowMs();
    sim::Bytes leadIn(64, 0);
    leadIn[0] = sim::kInputReportId;
    leadIn[1] = 0x80 | 3;
    leadIn[2] = FS, leadIn[3] = STX, leadIn[4] = 'X';
    const auto read = bus.ReportsRead(device);
    bus.SendInput(device, leadIn);
    ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return bus.ReportsRead(device) > read; }, 500));
    sim::Bytes more(64, 0);
    more[0] = sim::kInputReportId;
    for (std::size_t b = 0; b < 7; ++b) {
      more[b * 9 + 1] = 0x80 | 7;
      for (std::size_t k = 0; k < 7; ++k) more[b * 9 + 2 + k] = 'b';
    }
    if (babbling) bus.StartBabbling(device, more, 1);
    ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return !sink->data.empty(); }, 20000));
    bus.StopBabbling(device);
    const Text& got = sink->data[0];
    EXPECT_TRUE(reader->LastReadIncomplete());
    EXPECT_EQ(got.substr(0, 1), L"X");
    if (babbling) {
      // Cut at the size: what was held, no more.
      EXPECT_GT(got.size() + 2, clsLKM260::kMaxHeldChars);
      EXPECT_LE(got.size() + 2, clsLKM260::kMaxHeldChars + 8000 * 49);
      EXPECT_LT(clock.NowMs() - start, clsLKM260::kMaxHeldMs);
    } else {
      EXPECT_EQ(got, L"X");
      EXPECT_GE(clock.NowMs() - start, clsLKM260::kMaxHeldMs);
      EXPECT_LT(clock.NowMs() - start, clsLKM260::kMaxHeldMs + 300);
    }
    reader->CloseDevice();
    sink->data.clear();
    Pump(2000);
  }
}

// The option of the C++ object: the read ends at the lead-out instead of
// after 100 ms of silence.
TEST_F(DocumentsTest, CompleteAtLeadOutDeliversAsTheLastReportArrives) {
  for (const bool atLeadOut : {false, true}) {
    SCOPED_TRACE(atLeadOut);
    reader->SetCompleteAtLeadOut(atLeadOut);
    OpenAndEnable(reader);
    Pump(200);
    std::uint64_t eventAt = 0;
    sink->onData = [&](const Text&) { eventAt = clock.NowMs(); };
    const std::uint64_t scanAt = clock.NowMs();
    ASSERT_TRUE(bus.Scan(device, kPassport));  // two reports, 10 ms apart
    ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
    EXPECT_EQ(sink->data[0], kPassportReceived);
    const std::uint64_t lastReportAt = scanAt + 10;
    // At the lead-out, the poll that reads it delivers it at once; without
    // it, that poll waits 100 ms more. Either poll may start up to its
    // 40 ms timer after the report came.
    if (atLeadOut)
      EXPECT_LE(eventAt, lastReportAt + 40);
    else
      EXPECT_GE(eventAt, lastReportAt + 100);
    reader->CloseDevice();
    sink->data.clear();
  }
}

// What a cut leaves: the rest of the document, up to its lead-out, is that
// document's, and is delivered incomplete too, never as a whole document; the
// next document is whole again.
TEST_F(DocumentsTest, TheRestOfACutDocumentIsIncomplete) {
  for (const bool atSize : {false, true}) {
    SCOPED_TRACE(atSize);
    OpenAndEnable(reader);
    RecordIncomplete();
    Pump(200);
    Raw("[HEAD");
    if (atSize) {
      Pump(300);
      Raw(std::string(clsLKM260::kMaxHeldChars + 2000, 'b'), 0, 1);
      Raw("TAIL][NEXT]", 7000);
    } else {
      Raw("TAIL][NEXT]", clsLKM260::kMaxHeldMs + 300);
    }
    Pump(clsLKM260::kMaxHeldMs + 2000);
    ASSERT_GE(sink->data.size(), 3u);
    EXPECT_EQ(sink->data.back(), L"NEXT");
    EXPECT_EQ(
        sink->data[sink->data.size() - 2].substr(sink->data[sink->data.size() - 2].size() - 4),
        L"TAIL");
    std::vector<bool> expected(sink->data.size() - 1, true);
    expected.push_back(false);
    EXPECT_EQ(incomplete, expected);
    reader->CloseDevice();
    sink->data.clear();
    incomplete.clear();
    Pump(500);
  }
}

// ClearInput discards a document's start; the rest of it, read later, is
// discarded with it, and the next document comes whole.
TEST_F(DocumentsTest, ClearInputDiscardsTheRestOfAHeldDocument) {
  OpenAndEnable(reader);
  Pump(200);
  Raw("[FIRST-HALF");
  Pump(300);
  EXPECT_EQ(reader->ClearInput(), OPOS_SUCCESS);
  Raw("SECOND-HALF][NEXT]", 300);
  Pump(1000);
  EXPECT_EQ(sink->data, std::vector<Text>{L"NEXT"});
  EXPECT_FALSE(reader->LastReadIncomplete());
  reader->CloseDevice();
}

// The time bound counts from the lead-in of the document held, not from an
// earlier one that ended in the same read.
TEST_F(DocumentsTest, TheTimeBoundCountsFromTheHeldDocumentsLeadIn) {
  OpenAndEnable(reader);
  RecordIncomplete();
  Pump(200);
  // Reports 90 ms apart, under the silence that ends a read: ~7.5 s each.
  const std::string a(4096, 'a'), b(4096, 'b');
  Raw("[" + a + "]", 0, 90);
  Raw("[" + b + "]", 84 * 90, 90);
  Pump(20000);
  EXPECT_EQ(sink->data, (std::vector<Text>{Wide(a), Wide(b)}));
  EXPECT_EQ(incomplete, (std::vector<bool>{false, false}));
  reader->CloseDevice();
}

// Read while disabled, only the rest of the document held is taken; the
// documents after it, and any read while nothing is held, are dropped.
TEST_F(DocumentsTest, ReadWhileDisabledOnlyTheRestOfTheHeldDocumentIsTaken) {
  struct Case {
    std::string before, whileDisabled;
    std::vector<Text> expected;
  };
  const Case cases[] = {
      {"[A-START", "A-END][B][C]", {L"A-STARTA-END"}},
      {"[A]\x1c", "[SCANNED-WHILE-DISABLED]", {L"A"}},
      {"", "[SCANNED-WHILE-DISABLED]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whileDisabled);
    OpenAndEnable(reader);
    Pump(200);
    if (!c.before.empty()) Raw(c.before);
    Pump(300);
    reader->SetDeviceEnabled(kFalse);
    Raw(c.whileDisabled, 100);
    Pump(500);
    reader->SetDeviceEnabled(kTrue);
    Pump(1000);
    EXPECT_EQ(sink->data, c.expected);
    reader->CloseDevice();
    sink->data.clear();
    Pump(500);
  }
}

// A lone FS that ends a read is the first half of a lead-in only if the next
// read starts with STX; otherwise it stays with text outside any frame that
// it followed, is dropped after a document (whose framing comes off as
// always) or alone, and never becomes an event of its own.
TEST_F(DocumentsTest, ALastFSIsALeadInOnlyWhenSTXFollows) {
  struct Case {
    // The second read, 150 ms later: the next poll's read; "" for none.
    std::string first, second;
    std::vector<Text> expected;
  };
  const Case cases[] = {
      {"[DOC]\x1c", "", {L"DOC"}},
      {"[A]\x1c",
       "\x02"
       "B]",
       {L"A", L"B"}},
      {"[A]\x1c", "XYZ", {L"A", L"XYZ"}},
      {"XY\x1c", "", {Framed("XY\x1c")}},
      {"\x1c", "", {}},
      {"\x1c",
       "\x02"
       "B]",
       {L"B"}},
  };
  for (const bool atLeadOut : {false, true}) {
    reader->SetCompleteAtLeadOut(atLeadOut);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.first + "|" + c.second);
      OpenAndEnable(reader);
      RecordIncomplete();
      Pump(200);
      Raw(c.first);
      if (!c.second.empty()) Raw(c.second, 150);
      Pump(clsLKM260::kMaxHeldMs + 1000);
      EXPECT_EQ(sink->data, c.expected);
      EXPECT_EQ(incomplete, std::vector<bool>(c.expected.size(), false));
      reader->CloseDevice();
      sink->data.clear();
      incomplete.clear();
    }
  }
}

// A CR that ends one read gets the LF that the same text read at once gets:
// the text does not depend on where the reads ended.
TEST_F(DocumentsTest, ACROnAReadBoundaryKeepsItsLF) {
  // The first report ends with the CR: lead-in, 46 characters, CR.
  const std::string text = "[" + std::string(46, 'X') + "\rL2L2L2\r]";
  OpenAndEnable(reader);
  Pump(200);
  Raw(text, 0, 150);  // each report a read of its own
  Pump(1000);
  Raw(text, 0, 10);
  Pump(1000);
  const Text expected = Wide(std::string(46, 'X') + "\r\nL2L2L2\r\n");
  EXPECT_EQ(sink->data, (std::vector<Text>{expected, expected}));
  reader->CloseDevice();
}

// With AutoDisable, what waits for the next enable is bounded; documents
// read beyond the bound are dropped, the first ones read kept in order.
TEST_F(DocumentsTest, TheDocumentsWaitingForAnEnableAreBounded) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  Pump(200);
  // A babbling reader: 9 small documents a report, a report a millisecond.
  std::string frames;
  for (char c = 'a'; c <= 'i'; ++c) frames += "[" + std::string(1, c) + "]";
  const Text bytes = Framed(frames);
  sim::Bytes r(64, 0);
  r[0] = sim::kInputReportId;
  for (std::size_t b = 0, k = 0; b < 7; ++b) {
    r[b * 9 + 1] = 0x80 | 7;
    for (std::size_t j = 0; j < 7; ++j, ++k)
      r[b * 9 + 2 + j] = k < bytes.size() ? static_cast<std::uint8_t>(bytes[k]) : 'z';
  }
  bus.StartBabbling(device, r, 1);
  for (int i = 0; i < 20; ++i) {
    Pump(500);
    if (reader->GetDeviceEnabled() == kFalse) reader->SetDeviceEnabled(kTrue);
  }
  bus.StopBabbling(device);
  Pump(300);
  const std::size_t before = sink->data.size();
  reader->SetAutoDisable(kFalse);
  if (reader->GetDeviceEnabled() == kFalse) reader->SetDeviceEnabled(kTrue);
  Pump(1000);
  EXPECT_LE(sink->data.size() - before, clsLKM260::kMaxQueuedDocuments);
  EXPECT_GT(sink->data.size() - before, clsLKM260::kMaxQueuedDocuments / 2);
  // The first ones read are kept, in order: a, b, ... i, then the padding.
  for (std::size_t i = before; i + 1 < before + 500; ++i) {
    const wchar_t c = sink->data[i][0], n = sink->data[i + 1][0];
    if (c >= L'a' && c < L'i') {
      EXPECT_EQ(n, c + 1) << i;
    }
  }
  reader->CloseDevice();
}

// LastReadIncomplete goes with LastRead: ClearInput and a close reset it.
TEST_F(DocumentsTest, LastReadIncompleteIsResetWithLastRead) {
  for (const bool close : {false, true}) {
    OpenAndEnable(reader);
    Pump(200);
    Raw("[X");
    Pump(clsLKM260::kMaxHeldMs + 1000);
    ASSERT_EQ(sink->data.size(), 1u);
    EXPECT_TRUE(reader->LastReadIncomplete());
    if (close)
      reader->CloseDevice();
    else
      reader->ClearInput();
    EXPECT_FALSE(reader->LastReadIncomplete());
    reader->CloseDevice();
    sink->data.clear();
  }
}

}  // namespace
}  // namespace reader_test
