// The poll cycle: framing, delivery, the automatic disable, a lost reader,
// and sinks that call members from inside the events.
#include <gtest/gtest.h>

#include "tests/reader/reader_fixture.h"

using namespace OrvaneHID;

namespace reader_test {
namespace {

// The reader puts FS STX before a document and ETX GS after it. The values are the ASCII control
// codes, held as wide characters to match Text.
constexpr wchar_t FS = 28, STX = 2, ETX = 3, GS = 29;

struct FramingCase {
  Text in, out;
};

// StripFraming is static and works on a string alone, so these cases need no bus or reader
// fixture.
class StripFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(StripFramingTest, RemovesOnePairAtEachEnd) {
  // A copy, because StripFraming edits its argument in place and the parameter is const.
  Text text = GetParam().in;
  clsLKM260::StripFraming(text);
  EXPECT_EQ(text, GetParam().out);
}

// The ends are handled independently, so either pair may be missing. With doubled framing only the
// outer pairs go: FS STX FS STX A ETX GS ETX GS becomes FS STX A ETX GS. In FS STX GS the lead-in
// goes and the single GS that remains is no lead-out, so it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripFramingTest,
    ::testing::Values(
        FramingCase{{FS, STX, 'A', 'B', 'C', ETX, GS}, L"ABC"},
        FramingCase{{FS, STX, 'A', 'B', 'C'}, L"ABC"},
        FramingCase{{'A', 'B', 'C', ETX, GS}, L"ABC"},
        // Pairs in the wrong order stay.
        FramingCase{{STX, FS, 'A', 'B', 'C', GS, ETX}, {STX, FS, 'A', 'B', 'C', GS, ETX}},
        FramingCase{{FS, STX, FS, STX, 'A', ETX, GS, ETX, GS}, {FS, STX, 'A', ETX, GS}},
        FramingCase{{FS, STX, ETX, GS}, L""},
        // Lead-in and lead-out may share no character.
        FramingCase{{FS, STX, GS}, {GS}}, FramingCase{{FS, ETX, GS}, {FS}}, FramingCase{{FS}, {FS}},
        FramingCase{L"", L""}, FramingCase{{FS, STX}, L""}, FramingCase{{ETX, GS}, L""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) {
      // Starting with the index keeps names unique, since every ordinary character turns into _x.
      // The first case is named 0_FS_STX_x_x_x_ETX_GS, and the empty input is just 9.
      std::string name = std::to_string(info.index);
      for (const wchar_t c : info.param.in)
        name += c == FS ? "_FS" : c == STX ? "_STX" : c == ETX ? "_ETX" : c == GS ? "_GS" : "_x";
      return name;
    });

class PollCycleTest : public ReaderTest {
 protected:
  // Scans a document and pumps until the sink has received it.
  void ScanAndDeliver(const std::string& text, std::size_t expectedCount) {
    // expectedCount is the sink's total since the test began, not the number of new documents, so
    // a second call passes 2. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    ASSERT_TRUE(bus.Scan(device, text));
    ASSERT_TRUE(PumpUntilDocuments(*sink, expectedCount));
  }
};

// A delivery must not touch the result code, which belongs to the client's last call. The 106 set
// up beforehand is still there afterwards.
TEST_F(PollCycleTest, DeliversAScannedDocument) {
  OpenAndEnable(reader);
  reader->SetDeviceEnabled(kTrue);  // unchanged: leaves 106 in place
  ASSERT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  ScanAndDeliver(kPassport, 1);
  EXPECT_EQ(sink->data, std::vector<Text>{kPassportReceived});
  EXPECT_EQ(reader->GetLastRead(), kPassportReceived);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  EXPECT_TRUE(Polled(reader));
  reader->CloseDevice();
}

TEST_F(PollCycleTest, AutoDisableDisablesAfterTheEvent) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  OrvaneHID::Boolean enabledInSink = kFalse;
  std::int32_t signalResult = -1;
  std::size_t sentBeforeSignal = 0;
  sink->onData = [&](const Text&) {
    enabledInSink = reader->GetDeviceEnabled();
    sentBeforeSignal = SentCount();
    signalResult = reader->LastReadSuccess(kTrue);
  };
  const std::size_t mark = SentCount();
  ScanAndDeliver("ABC", 1);
  EXPECT_EQ(sink->data, std::vector<Text>{L"ABC"});
  EXPECT_EQ(enabledInSink, kTrue);
  EXPECT_EQ(signalResult, OPOS_SUCCESS);
  EXPECT_EQ(sentBeforeSignal, mark);
  // The good read while enabled, then the disable: default light, status.
  EXPECT_EQ(SentSince(mark),
            (std::vector<sim::Bytes>{Report({0x02, 0x81, 0x07}), Report({0x02, 0x82, 0x1B, 'I'}),
                                     Report({0x02, 0x00})}));
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  EXPECT_TRUE(Polled(reader));
  // The next document needs another enable.
  EXPECT_FALSE(bus.Scan(device, "DEF"));
  reader->SetDeviceEnabled(kTrue);
  ScanAndDeliver("DEF", 2);
  reader->CloseDevice();
}

TEST_F(PollCycleTest, DisabledReaderReadsAreDropped) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  sim::ScanOptions force;
  // The simulated reader refuses a scan while it is disabled; force makes it send the document
  // anyway.
  force.force = true;
  // Lets the test tell a document that was read and dropped from one that was never read.
  const auto reads = bus.ReportsRead(device);
  ASSERT_TRUE(bus.Scan(device, "IGNORED", force));
  Pump(500);
  EXPECT_GT(bus.ReportsRead(device), reads);  // it was read ...
  EXPECT_TRUE(sink->data.empty());            // ... and dropped
  EXPECT_EQ(reader->GetLastRead(), Text());
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  EXPECT_TRUE(Polled(reader));
  reader->CloseDevice();
}

TEST_F(PollCycleTest, IdleCyclesFollowEveryHundredFortyMilliseconds) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  const auto reads = bus.CallCount(sim::Op::kReadFile);
  // 1400 ms divided by 140 ms per cycle gives the 10 reads expected below. The next timer interval
  // starts only after the read has returned, otherwise there would be more.
  Pump(1400);
  // One read per cycle: 40 ms timer plus a 100 ms read with nothing.
  EXPECT_EQ(bus.CallCount(sim::Op::kReadFile) - reads, 10u);
  reader->CloseDevice();
}

// An empty document is still a document: the sink gets an event with empty text, and the unfetched
// FIRST is replaced instead of being kept.
TEST_F(PollCycleTest, FramingOnlyIsDeliveredAsEmptyText) {
  OpenAndEnable(reader);
  reader->ClearInput();
  ASSERT_TRUE(bus.Scan(device, "FIRST"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  ScanAndDeliver("", 2);
  EXPECT_EQ(sink->data[1], Text());
  // The empty text replaced the one not yet fetched.
  EXPECT_EQ(reader->GetLastRead(), Text());
  reader->CloseDevice();
}

// Missing framing is no error, and nothing is cut from the text.
TEST_F(PollCycleTest, UnframedTextIsDeliveredAsItCame) {
  OpenAndEnable(reader);
  sim::ScanOptions unframed;
  unframed.framed = false;
  ASSERT_TRUE(bus.Scan(device, "XYZ", unframed));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  EXPECT_EQ(sink->data[0], L"XYZ");
  reader->CloseDevice();
}

// There is one slot and no queue. TWO overwrites the unfetched ONE, and fetching empties the slot.
TEST_F(PollCycleTest, LastReadHoldsOnlyTheLatestAndReturnsItOnce) {
  OpenAndEnable(reader);
  ScanAndDeliver("ONE", 1);
  ScanAndDeliver("TWO", 2);
  EXPECT_EQ(reader->GetLastRead(), L"TWO");
  EXPECT_EQ(reader->GetLastRead(), Text());
  reader->CloseDevice();
}

// The text is stored before the sinks are called, so a sink can fetch it. It is not stored again
// after the event, so the later fetch finds nothing.
TEST_F(PollCycleTest, LastReadInsideTheSinkEmptiesIt) {
  OpenAndEnable(reader);
  Text inSink;
  sink->onData = [&](const Text&) { inSink = reader->GetLastRead(); };
  ScanAndDeliver("ONE", 1);
  EXPECT_EQ(inSink, L"ONE");
  EXPECT_EQ(reader->GetLastRead(), Text());
  reader->CloseDevice();
}

TEST_F(PollCycleTest, EverySinkGetsTheEventsInTurn) {
  // Connected after the fixture's own sink, which is why the expected order is 1, 2.
  auto second = Connect(reader);
  std::vector<int> order;
  sink->onData = [&](const Text&) { order.push_back(1); };
  second->onData = [&](const Text&) { order.push_back(2); };
  OpenAndEnable(reader);
  ScanAndDeliver("ONE", 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(second->data, std::vector<Text>{L"ONE"});
  bus.Unplug(device);
  Pump(300);
  EXPECT_EQ(sink->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
  EXPECT_EQ(second->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
}

TEST_F(PollCycleTest, LambdaSinkAndThrowingSink) {
  std::vector<Text> data;
  std::vector<std::int32_t> closed;
  // A sink that throws keeps the event from nobody.
  struct Throwing : OrvaneHID::ReaderEvents {
    void DataEvent(const Text&) override { throw 42; }
  };
  reader->Advise(std::make_shared<Throwing>());
  reader->Advise(std::make_shared<OrvaneHID::ReaderEventHandlers>(
      [&](const Text& text) { data.push_back(text); },
      [&](std::int32_t code) { closed.push_back(code); }));
  OpenAndEnable(reader);
  ScanAndDeliver("ONE", 1);
  EXPECT_EQ(data, std::vector<Text>{L"ONE"});
  EXPECT_TRUE(Polled(reader));
  bus.Unplug(device);
  Pump(300);
  EXPECT_EQ(closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
}

// The list of sinks changes while the event is being handed round. A sink removed before its turn
// must be skipped, even though it was advised when the event began.
TEST_F(PollCycleTest, SinkUnadvisedByAnEarlierSinkMissesTheEvent) {
  auto second = std::make_shared<RecordingSink>();
  const auto cookie = reader->Advise(second);
  sink->onData = [&](const Text&) { EXPECT_TRUE(reader->Unadvise(cookie)); };
  OpenAndEnable(reader);
  ScanAndDeliver("ONE", 1);
  EXPECT_TRUE(second->data.empty());
  // The cookie was used up inside the event, so a second Unadvise with it returns false.
  EXPECT_FALSE(reader->Unadvise(cookie));
  reader->CloseDevice();
}

TEST_F(PollCycleTest, LostWhileEnabledClosesWithEvent109) {
  OpenAndEnable(reader);
  ScanAndDeliver("ONE", 1);
  ASSERT_FALSE(reader->GetLastRead().empty());
  ScanAndDeliver("TWO", 2);  // not fetched: the loss discards it
  std::int32_t state = -1, result = -1;
  OrvaneHID::Boolean enabled = kTrue;
  sink->onClosed = [&](std::int32_t) {
    state = reader->GetState();
    result = reader->GetResultCode();
    enabled = reader->GetDeviceEnabled();
  };
  bus.Unplug(device);
  Pump(400);
  EXPECT_EQ(sink->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
  EXPECT_EQ(state, 1);
  EXPECT_EQ(result, OPOS_SUCCESS);
  EXPECT_EQ(enabled, kFalse);
  EXPECT_EQ(reader->GetLastRead(), Text());
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  // Polling has ended for good.
  Pump(400);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
}

// Polling a disabled reader does not reveal the loss, so the object stays open for the whole
// second. The enable has to send a report; that fails with 111, and the next poll then closes the
// object.
TEST_F(PollCycleTest, LostWhileDisabledIsNoticedAtTheNextEnable) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  bus.Unplug(device);
  Pump(1000);
  EXPECT_TRUE(sink->closed.empty());
  EXPECT_EQ(reader->GetState(), 0);
  reader->SetDeviceEnabled(kTrue);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_FAILURE);
  Pump(40);
  EXPECT_EQ(sink->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
  EXPECT_EQ(reader->GetState(), 1);
}

// The device is still on the bus here, so the closing comes from the failed attribute query alone.
TEST_F(PollCycleTest, ReaderThatAnswersNotConnectedClosesTheObject) {
  OpenAndEnable(reader);
  // The connection check after an idle read fails: the reader counts as gone.
  bus.FailCall(sim::Op::kHidD_GetAttributes, 1, platform::kErrorGenFailure);
  Pump(400);
  EXPECT_EQ(sink->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
  EXPECT_EQ(reader->GetState(), 1);
}

// --- Sinks that call members from inside the events.

TEST_F(PollCycleTest, SinkDisablingWithAutoDisableLeaves106) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  // After the event the automatic disable still runs, finds the reader already disabled and is
  // refused as unchanged. That leaves 106 and sends nothing more.
  sink->onData = [&](const Text&) { reader->SetDeviceEnabled(kFalse); };
  const std::size_t mark = SentCount();
  ScanAndDeliver("ONE", 1);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  // Disabled once, by the sink.
  EXPECT_EQ(SentSince(mark),
            (std::vector<sim::Bytes>{Report({0x02, 0x82, 0x1B, 'I'}), Report({0x02, 0x00})}));
  EXPECT_TRUE(Polled(reader));
  reader->CloseDevice();
}

// The automatic disable looks at the property after the event, not before it, so a sink can call
// it off for the current document.
TEST_F(PollCycleTest, SinkClearingAutoDisablePreventsThisDisable) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  sink->onData = [&](const Text&) { reader->SetAutoDisable(kFalse); };
  ScanAndDeliver("ONE", 1);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  ScanAndDeliver("TWO", 2);
  reader->CloseDevice();
}

// After the event the poll must notice that the object is closed. It may neither re-arm the timer
// nor attempt the automatic disable, which would leave 106 instead of success.
TEST_F(PollCycleTest, SinkClosingTheObjectEndsItsPolling) {
  OpenAndEnable(reader);
  reader->SetAutoDisable(kTrue);
  sink->onData = [&](const Text&) { EXPECT_EQ(reader->CloseDevice(), OPOS_SUCCESS); };
  ScanAndDeliver("ONE", 1);
  EXPECT_TRUE(sink->closed.empty());
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  // The closed object is no longer the poll target: nothing reads any more.
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  Pump(100);
  ExpectNotPolledAnyMore(1000);
}

// The object is fully closed before the event is raised, so OpenDevice succeeds inside it. The
// poll that raised the event must then leave the new connection and timer alone when it finishes.
TEST_F(PollCycleTest, SinkReopeningAfterTheLossIsPolledAgain) {
  OpenAndEnable(reader);
  sink->onClosed = [&](std::int32_t) {
    // Must come before the open, whose search would otherwise find no reader.
    bus.Replug(device);
    EXPECT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
    reader->SetDeviceEnabled(kTrue);
  };
  bus.Unplug(device);
  Pump(400);
  ASSERT_EQ(sink->closed.size(), 1u);
  EXPECT_EQ(reader->GetState(), 0);
  EXPECT_TRUE(Polled(reader));
  ScanAndDeliver("AGAIN", 1);
  reader->CloseDevice();
}

// The members called here clear input, switch the reader off and on, and pump messages while the
// outer poll is still running. The object must come out open, enabled and polled.
TEST_F(PollCycleTest, SinkMayCallEveryMemberFromInsideTheDataEvent) {
  OpenAndEnable(reader);
  sink->onData = [&](const Text& text) {
    EXPECT_EQ(reader->GetLastRead(), text);
    EXPECT_EQ(reader->LastReadSuccess(kFalse), OPOS_SUCCESS);
    reader->SetVisibleLightMode(kTrue);
    EXPECT_EQ(reader->ClearInput(), OPOS_SUCCESS);
    reader->SetDeviceEnabled(kFalse);
    reader->SetDeviceEnabled(kTrue);
    // Checked before the refused open on the next line, which changes the code to 106.
    EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
    EXPECT_EQ(reader->OpenDevice(), OPOS_E_ILLEGAL);
    // The sink re-armed polling and pumps: a nested cycle may run.
    Pump(200);
  };
  ScanAndDeliver("ONE", 1);
  // Removed so that TWO is delivered without running the whole sequence again.
  sink->onData = nullptr;
  EXPECT_EQ(bus.State(device).badReads, 1);
  EXPECT_EQ(bus.State(device).lightMode, sim::LightMode::kVisible);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  EXPECT_TRUE(Polled(reader));
  ScanAndDeliver("TWO", 2);
  reader->CloseDevice();
}

}  // namespace
}  // namespace reader_test
