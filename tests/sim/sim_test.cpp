// The simulated reader itself: the device model and the bus's platform
// semantics that the transport suites rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/simulated_reader.h"
#include "tests/input_report_variants.h"

using namespace OrvaneHID;

namespace {

using platform::Handle;
using sim::Bytes;

// Each report is eight bytes: the report ID 2, a control byte, then the payload padded with zeros.
// The control byte adds the host-enable flag 0x80 to the payload length, so 0x82 means enabled
// with two payload bytes and 0x02 means the same length with the flag clear. Sending kDefault
// therefore leaves a disabled reader disabled.
const std::uint8_t kEnable[8] = {2, 0x80, 0, 0, 0, 0, 0, 0};
const std::uint8_t kDisable[8] = {2, 0x00, 0, 0, 0, 0, 0, 0};
const std::uint8_t kVisible[8] = {2, 0x82, 0x1B, 'V', 0, 0, 0, 0};
const std::uint8_t kDefault[8] = {2, 0x02, 0x1B, 'I', 0, 0, 0, 0};
const std::uint8_t kGood[8] = {2, 0x81, 0x07, 0, 0, 0, 0, 0};
const std::uint8_t kBad[8] = {2, 0x81, 0x15, 0, 0, 0, 0, 0};
constexpr std::uint32_t kRW = 0xC0000000u;

// The two layouts of the reader's input reports, for the tests that run
// over both.
class InputReportsTest : public ::testing::TestWithParam<sim::InputReports> {
 protected:
  // Gives the byte expected in front of an input report in the layout under test. It is 0 for
  // unnumbered reports, so the tests can also use it as a yes or no for numbered ones.
  std::uint8_t Lead() const { return sim::LeadByte(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Variants, InputReportsTest, orvane_test::kInputReportVariants,
                         orvane_test::InputReportVariantName);

// Encodes the same ten characters twice, first with the default packing and then with small
// blocks, and compares the raw bytes. Framing adds FS STX in front and ETX GS behind, which makes
// 14 bytes.
TEST_P(InputReportsTest, EncodesADocumentIntoBlocksAndReports) {
  sim::ScanOptions o;
  auto reports = sim::DeviceModel::EncodeDocument("ABCDEFGHIJ", o, true, GetParam());
  ASSERT_EQ(reports.size(), 1u);
  Bytes expected(64, 0);
  // The 14 framed bytes fill two blocks of seven. A block takes nine bytes, with its count at
  // offset 1 and text from offset 2, so the second count lands at index 10 and index 9 stays 0.
  // The count 0x87 is the ready bit 0x80 plus 7.
  const std::uint8_t head[] = {Lead(), 0x87, 28,  2,   'A', 'B', 'C', 'D', 'E',
                               0,      0x87, 'F', 'G', 'H', 'I', 'J', 3,   29};
  std::memcpy(expected.data(), head, sizeof(head));
  EXPECT_EQ(reports[0].bytes, expected);

  // Six text bytes now fit in a report, so the 14 bytes go out as 6, 6 and 2. Delays add up from
  // the first: 5, 25 and 45 ms.
  o.textBytesPerBlock = 3;
  o.blocksPerReport = 2;
  o.firstDelayMs = 5;
  o.gapMs = 20;
  reports = sim::DeviceModel::EncodeDocument("ABCDEFGHIJ", o, false, GetParam());
  ASSERT_EQ(reports.size(), 3u);  // 14 bytes in blocks of 3, two blocks a report
  EXPECT_EQ(reports[0].offsetMs, 5u);
  EXPECT_EQ(reports[2].offsetMs, 45u);
  // Blocks keep their nine-byte stride even when they carry three bytes, so the second count is
  // still at index 10. With ready passed as false, the counts appear without 0x80.
  EXPECT_EQ(Bytes(reports[0].bytes.begin(), reports[0].bytes.begin() + 14),
            (Bytes{Lead(), 3, 28, 2, 'A', 0, 0, 0, 0, 0, 3, 'B', 'C', 'D'}));
  EXPECT_EQ(reports[2].bytes[1], 2);  // 'J' ETX GS: 14 = 3 + 3 + 3 + 3 + 2
  // The last report has a single filled block; a zero count marks the second one as empty.
  EXPECT_EQ(reports[2].bytes[10], 0);
  for (const auto& r : reports) EXPECT_EQ(r.bytes.size(), 64u);
}

// What the host reads is the system's layout whatever the device does: 64
// bytes led by the report ID, or by 0 in front of an unnumbered report,
// which the device sends as 63 bytes; the layout outlives an unplug.
TEST_P(InputReportsTest, TheBusHandsOverReportsInTheSystemsLayout) {
  platform::VirtualClock clock{0};
  sim::ReaderConfig config;
  config.inputReports = GetParam();
  sim::SimulatedReader reader(clock, config);
  sim::SimulatedBus& bus = reader.Bus();
  EXPECT_EQ(sim::WireReport(Bytes(64, 9), GetParam()).size(), Lead() ? 64u : 63u);
  // The second round repeats the checks after an unplug and a replug, with newly opened handles.
  for (int round = 0; round < 2; ++round) {
    // Opened without the overlapped flag, so the reads below can pass no record. The read handle
    // must be open before the write, because a report sent while no handle is open is lost.
    const Handle read = bus.CreateFileA(reader.ReadPath().c_str(), 0xC0000000u, 3, nullptr, 3, 0);
    const Handle write = bus.CreateFileA(reader.WritePath().c_str(), 0xC0000000u, 1, nullptr, 3, 4);
    std::uint32_t n = 0;
    // The command leaves the enable flag clear, so the status reply queued ahead of the document
    // carries no ready bit, and the scan below has to be forced.
    ASSERT_TRUE(bus.WriteFile(write, kDefault, 8, &n, nullptr));  // answered at once
    sim::ScanOptions force;
    force.force = true;
    ASSERT_TRUE(reader.Scan("AB", force));
    std::uint8_t buffer[64] = {};
    ASSERT_TRUE(bus.ReadFile(read, buffer, 64, &n, nullptr));
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{Lead(), 0}));
    ASSERT_TRUE(bus.ReadFile(read, buffer, 64, &n, nullptr));
    // The framed text is FS STX A B ETX GS, hence a count of 6, without the ready bit because the
    // reader was never enabled.
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{Lead(), 6, 28}));
    bus.CloseHandle(read);
    bus.CloseHandle(write);
    reader.Unplug();
    reader.Replug();
  }
  EXPECT_EQ(reader.Device().GetInputReports(), GetParam());
}

// Drives the device model directly, without a bus. The last argument of Scan and OnOutputReport is
// the time in milliseconds, and the state carries over from step to step, so the order of the
// reports matters.
TEST(DeviceModel, FollowsTheHostsReports) {
  sim::DeviceModel d;
  EXPECT_TRUE(d.State().redLight);
  EXPECT_TRUE(d.Scan("x", {}, 0).empty());  // disabled: no documents

  // Light-mode commands are answered, with the ready bit telling enabled.
  auto replies = d.OnOutputReport(kDefault, 8, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, sim::DeviceModel::StatusReport(false, d.GetInputReports()));
  EXPECT_FALSE(d.State().enabled);
  // This report has no payload, so it changes the state without drawing a reply.
  EXPECT_TRUE(d.OnOutputReport(kEnable, 8, 10).empty());
  EXPECT_TRUE(d.State().enabled);
  EXPECT_FALSE(d.State().redLight);
  // The control byte 0x82 keeps the enable flag set along with the command; the reply's count byte
  // is the ready bit alone, as a status report has no text.
  replies = d.OnOutputReport(kVisible, 8, 20);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes[1], sim::kReadyBit);
  EXPECT_EQ(d.State().lightMode, sim::LightMode::kVisible);

  EXPECT_FALSE(d.Scan("doc", {}, 30).empty());
  d.OnOutputReport(kGood, 8, 40);
  EXPECT_TRUE(d.State().greenLight);
  EXPECT_EQ(d.State().beeps, 1);
  d.OnOutputReport(kBad, 8, 50);
  EXPECT_FALSE(d.State().greenLight);
  EXPECT_TRUE(d.State().redLight);
  // The counter accumulates: one beep for the good read and three more for the bad one.
  EXPECT_EQ(d.State().beeps, 4);
  d.OnOutputReport(kDisable, 8, 60);
  EXPECT_FALSE(d.State().enabled);
  // Disabling does not undo the light mode chosen earlier; PowerOn below does.
  EXPECT_EQ(d.State().lightMode, sim::LightMode::kVisible);

  // Reports that are not output reports change nothing.
  const std::uint8_t wrongId[8] = {3, 0x80, 0, 0, 0, 0, 0, 0};
  // Both malformed reports ask for enabling, one with the wrong ID and one a byte short, so
  // accepting either would show up in the enabled state.
  d.OnOutputReport(wrongId, 8, 70);
  d.OnOutputReport(kEnable, 7, 70);
  EXPECT_FALSE(d.State().enabled);
  d.PowerOn();
  EXPECT_EQ(d.State().beeps, 0);
  EXPECT_EQ(d.State().lightMode, sim::LightMode::kDefault);
}

TEST(DeviceModel, ReadyBehaviours) {
  sim::DeviceModel d;
  d.SetReadyBehaviour(sim::ReadyBehaviour::kAfterDelay, 300);
  d.OnOutputReport(kEnable, 8, 1000);
  // Enabled at 1000 with a delay of 300, the reader turns ready at exactly 1300 and is not yet
  // ready one millisecond before.
  EXPECT_FALSE(d.Ready(1299));
  EXPECT_TRUE(d.Ready(1300));
  d.OnOutputReport(kEnable, 8, 1400);  // still enabled: the delay does not restart
  EXPECT_TRUE(d.Ready(1400));
  d.SetReadyBehaviour(sim::ReadyBehaviour::kNeverReady);
  EXPECT_FALSE(d.Ready(5000));
  // A reader that is never ready still answers commands, with the ready bit clear.
  EXPECT_EQ(d.OnOutputReport(kVisible, 8, 5000)[0].bytes[1], 0);
  sim::ScanOptions force;
  force.force = true;
  EXPECT_EQ(d.Scan("z", force, 5000)[0].bytes[1], 5);  // FS STX z ETX GS, not ready
}

// Gives each test a fresh reader on a virtual clock that starts at 500, which is the base of the
// absolute times the tests expect.
class BusTest : public ::testing::Test {
 protected:
  // Share mode 3 lets other handles read and write, so a test may hold several read handles at
  // once. The caller closes the handle.
  Handle OpenRead(std::uint32_t share = 3) {
    return bus_.CreateFileA(reader_.ReadPath().c_str(), 0xC0000000u, share, nullptr, 3,
                            platform::kFileFlagOverlapped);
  }
  // The event is manual-reset and starts unsignalled, so a wait that succeeds does not clear it.
  // Each call creates a new unnamed event, which counts as an open handle until closed.
  Handle Event() { return bus_.CreateEventA(nullptr, true, false, nullptr); }

  // What an overlapped read of the read interface needs: a new handle, its
  // own event in the record, a buffer and a count.
  struct Read {
    Handle file;
    Handle event;
    std::uint8_t buffer[64];
    platform::Overlapped ov;
    std::uint32_t n;
  };
  // Returning the record by value is fine here because no read has started. Once one is pending,
  // the record must stay where it is, since the bus was given the addresses of its buffer and
  // overlapped structure.
  Read NewRead() {
    Read r{OpenRead(), Event(), {}, {}, 0};
    r.ov.hEvent = r.event;
    return r;
  }

  // The order of these members matters: the reader is built on the clock, and the bus reference is
  // taken from the reader.
  platform::VirtualClock clock_{500};
  sim::SimulatedReader reader_{clock_};
  sim::SimulatedBus& bus_ = reader_.Bus();
};

// A clock that wraps a virtual one (to watch or shift it) is still virtual: a
// wait that nothing can end gives up at once instead of moving time on.
TEST(BusClock, AClockWrappingAVirtualOneRunsTheBusInVirtualTime) {
  struct Wrapping final : platform::Clock {
    explicit Wrapping(platform::Clock& c) : inner(c) {}
    std::uint64_t NowMs() override { return inner.NowMs(); }
    void WaitUntil(std::uint64_t deadlineMs) override { inner.WaitUntil(deadlineMs); }
    // Forwarding this answer is what tells the bus that time is virtual, although the clock's type
    // is not VirtualClock.
    bool IsVirtual() const override { return inner.IsVirtual(); }
    platform::Clock& inner;
  };
  platform::VirtualClock virtualClock{500};
  Wrapping clock{virtualClock};
  sim::SimulatedReader reader{clock};
  sim::SimulatedBus& bus = reader.Bus();
  const Handle file = bus.CreateFileA(reader.ReadPath().c_str(), 0xC0000000u, 3, nullptr, 3,
                                      platform::kFileFlagOverlapped);
  const Handle event = bus.CreateEventA(nullptr, true, false, nullptr);
  std::uint8_t buffer[64] = {};
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint32_t n = 0;
  EXPECT_FALSE(bus.ReadFile(file, buffer, 64, &n, &ov));
  // The wait flag is true but no report is scheduled. The call fails, is counted as an endless
  // wait, and leaves the clock at 500.
  EXPECT_FALSE(bus.GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(bus.EndlessWaits(), 1u);
  EXPECT_EQ(clock.NowMs(), 500u);
  bus.CloseHandle(file);
  bus.CloseHandle(event);
}

TEST_F(BusTest, WaitsRunInVirtualTime) {
  Read read = NewRead();
  // Binds by reference, so the names refer to the members of read itself and the overlapped
  // structure passed to each call is the same one.
  auto& [file, event, buffer, ov, n] = read;

  // Nothing arrives: a 100 ms wait moves the clock on by 100 ms at once.
  EXPECT_FALSE(bus_.ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorIoPending);
  EXPECT_EQ(bus_.WaitForSingleObject(event, 100), platform::kWaitTimeout);
  EXPECT_EQ(clock_.NowMs(), 600u);
  // The timeout ended the wait and not the read: it is still pending, and the next report will
  // complete it.
  EXPECT_FALSE(bus_.GetOverlappedResult(file, &ov, &n, false));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorIoIncomplete);

  // A report 30 ms ahead completes the pending read 30 ms later.
  bus_.SendInput(reader_.Id(), Bytes(64, 0x41), 30);
  EXPECT_EQ(bus_.WaitForSingleObject(event, 100), platform::kWaitObject0);
  // The wait ends when the report comes, at 600 + 30, and does not use up its 100 ms.
  EXPECT_EQ(clock_.NowMs(), 630u);
  EXPECT_TRUE(bus_.GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(buffer[63], 0x41);

  // A cancelled read completes with 995.
  EXPECT_FALSE(bus_.ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_TRUE(bus_.CancelIo(file));
  // The cancelled read still has to be collected; its result carries the error.
  EXPECT_FALSE(bus_.GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorOperationAborted);

  // Reports that come while no read is pending wait for the next one, which
  // completes at once; a short report is delivered as it is.
  bus_.SendInput(reader_.Id(), Bytes{1, 2, 3});
  EXPECT_TRUE(bus_.ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_EQ(n, 3u);
  // A read that completes at once signals its event too, so code that waits regardless of the
  // return value gets through.
  EXPECT_EQ(bus_.WaitForSingleObject(event, 0), platform::kWaitObject0);
  EXPECT_EQ(clock_.NowMs(), 630u);
  EXPECT_EQ(bus_.EndlessWaits(), 0u);
  bus_.CloseHandle(file);
  bus_.CloseHandle(event);
  EXPECT_EQ(bus_.OpenHandles().Total(), 0u);
}

TEST_F(BusTest, InputIsBufferedPerHandleAndLostWithNoHandleOpen) {
  bus_.SendInput(reader_.Id(), Bytes(64, 1));  // nobody listening
  // Both handles are opened after the first report, so neither has it in its buffer.
  const Handle a = OpenRead();
  const Handle b = OpenRead();
  // Each handle buffers 32 reports. Of the values 0 to 39, the ones from 8 to 39 remain.
  for (int i = 0; i < 40; ++i)
    bus_.SendInput(reader_.Id(), Bytes(64, static_cast<std::uint8_t>(i)));
  std::uint8_t buffer[64];
  std::uint32_t n = 0;
  platform::Overlapped ov{};
  int got = 0;
  // The loop ends when the buffer is empty and ReadFile returns false because the read has to
  // wait.
  for (; bus_.ReadFile(a, buffer, 64, &n, &ov); ++got) {
    if (got == 0) {
      EXPECT_EQ(buffer[0], 8);  // the oldest eight were dropped
    }
  }
  EXPECT_EQ(got, 32);
  EXPECT_TRUE(bus_.ReadFile(b, buffer, 64, &n, &ov));  // b has its own copies
  // Each handle lost eight: counted, not silent. The report nobody was
  // listening for is not among them.
  EXPECT_EQ(reader_.DroppedReports(), 16u);
  bus_.CloseHandle(a);
  bus_.CloseHandle(b);
}

// A reader sends one report per interrupt interval, and its reports go out in
// the order it makes them: a document, the next one, a raw report, a reply.
TEST_F(BusTest, TheReaderSendsOneReportPerIntervalInOrder) {
  // The read handle is not overlapped, so each ReadFile below blocks until its report is due and
  // thereby moves the virtual clock to that time.
  const Handle file = bus_.CreateFileA(reader_.ReadPath().c_str(), kRW, 3, nullptr, 3, 0);
  const Handle write = bus_.CreateFileA(reader_.WritePath().c_str(), kRW, 1, nullptr, 3, 4);
  std::uint32_t n = 0;
  ASSERT_TRUE(bus_.WriteFile(write, kEnable, 8, &n, nullptr));
  const std::uint64_t start = clock_.NowMs();
  // A report holds seven blocks of seven bytes, 49 in all. Four reports carry 196 of the 204 bytes
  // and the fifth takes the remaining 8.
  ASSERT_TRUE(reader_.Scan(std::string(200, 'A')));  // 204 bytes framed: 5 reports
  ASSERT_TRUE(reader_.Scan("B"));
  bus_.SendInput(reader_.Id(), Bytes{0, 1, 'C'});
  ASSERT_TRUE(bus_.WriteFile(write, kVisible, 8, &n, nullptr));  // answered with a status report
  // Documents advance in steps of 10 ms across the boundary between the two scans. The raw report
  // keeps its place in the order but shares the time 50 with the report before it, while the
  // status reply takes the next interval, 60.
  const struct {
    std::uint64_t at;
    std::uint8_t count, first;
  } expected[] = {{0, 0x87, sim::kFs}, {10, 0x87, 'A'},        {20, 0x87, 'A'},
                  {30, 0x87, 'A'},     {40, 0x87, 'A'},        {50, 0x85, sim::kFs},
                  {50, 1, 'C'},        {60, sim::kReadyBit, 0}};
  for (const auto& e : expected) {
    std::uint8_t buffer[64] = {};
    ASSERT_TRUE(bus_.ReadFile(file, buffer, 64, &n, nullptr));
    EXPECT_EQ(clock_.NowMs() - start, e.at);
    EXPECT_EQ(buffer[1], e.count);
    EXPECT_EQ(buffer[2], e.first);
  }
  EXPECT_EQ(reader_.DroppedReports(), 0u);
  bus_.CloseHandle(file);
  bus_.CloseHandle(write);
}

// Two opens of one path, in order, and whether the second succeeds. In the share modes, 1 allows
// reading, 2 writing and 3 both.
struct ShareCase {
  std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
  bool secondOpens;
};

class ShareTest : public BusTest, public ::testing::WithParamInterface<ShareCase> {};

// An open succeeds when the access it asks for is allowed by the share mode of the handle already
// open, and its own share mode allows the access that handle holds. Both directions are checked.
TEST_P(ShareTest, OpensConflictAsOnWindows) {
  const ShareCase& c = GetParam();
  const std::string path = reader_.WritePath();
  const Handle first = bus_.CreateFileA(path.c_str(), c.firstAccess, c.firstShare, nullptr, 3, 4);
  ASSERT_GT(first, 0);
  const Handle second =
      bus_.CreateFileA(path.c_str(), c.secondAccess, c.secondShare, nullptr, 3, 0);
  EXPECT_EQ(second != platform::kInvalidHandle, c.secondOpens);
  if (second == platform::kInvalidHandle) {
    EXPECT_EQ(bus_.GetLastError(), platform::kErrorSharingViolation);
  } else {
    bus_.CloseHandle(second);
  }
  bus_.CloseHandle(first);
}

constexpr std::uint32_t kR = 0x80000000u, kW = 0x40000000u;
// The conflict can come from either side. With rw share 3 then rw share 1, the second open refuses
// the write access the first already holds. With r share 3 then rw share 2, it refuses the first
// one's reading. An open asking for no access gets past even share 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, ShareTest,
    ::testing::Values(ShareCase{kRW, 1, kRW, 3, false},  // write held sharing read only
                      ShareCase{kRW, 1, kR, 3, true}, ShareCase{kRW, 1, kW, 3, false},
                      ShareCase{kRW, 3, kRW, 3, true}, ShareCase{kRW, 3, kRW, 1, false},
                      ShareCase{kR, 1, kR, 1, true}, ShareCase{kRW, 0, 0, 3, true},
                      ShareCase{kR, 3, kRW, 2, false}),
    [](const ::testing::TestParamInfo<ShareCase>& info) {
      // Test names may hold letters, digits and underscores and must be unique, so the access mask
      // becomes a word, as in rw_share1_then_r_share3.
      const auto access = [](std::uint32_t a) {
        return std::string(a == kRW ? "rw" : a == kR ? "r" : a == kW ? "w" : "none");
      };
      const ShareCase& c = info.param;
      return access(c.firstAccess) + "_share" + std::to_string(c.firstShare) + "_then_" +
             access(c.secondAccess) + "_share" + std::to_string(c.secondShare);
    });

TEST_F(BusTest, UnpluggedDeviceFailsItsHandlesAndComesBackNew) {
  Read read = NewRead();
  auto& [file, event, buffer, ov, n] = read;
  EXPECT_FALSE(bus_.ReadFile(file, buffer, 64, &n, &ov));
  bus_.UnplugAfter(reader_.Id(), 40);
  // The unplug at 500 + 40 signals the pending read's event just as a report would. The wait's
  // result alone does not tell them apart; GetOverlappedResult does.
  EXPECT_EQ(bus_.WaitForSingleObject(event, 100), platform::kWaitObject0);
  EXPECT_EQ(clock_.NowMs(), 540u);
  EXPECT_FALSE(bus_.GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorDeviceNotConnected);
  EXPECT_FALSE(bus_.ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorDeviceNotConnected);
  platform::HidAttributes attributes{sizeof(platform::HidAttributes), 0, 0, 0};
  EXPECT_FALSE(bus_.HidD_GetAttributes(file, &attributes));
  EXPECT_EQ(OpenRead(), platform::kInvalidHandle);
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorFileNotFound);

  reader_.Replug();
  EXPECT_FALSE(bus_.HidD_GetAttributes(file, &attributes));  // the old handle stays dead
  // The replugged reader is reached by opening its path again.
  const Handle again = OpenRead();
  ASSERT_GT(again, 0);
  EXPECT_TRUE(bus_.HidD_GetAttributes(again, &attributes));
  EXPECT_EQ(attributes.ProductID, 288);
  // A handle to a vanished device still has to be closed, and closing it succeeds.
  EXPECT_TRUE(bus_.CloseHandle(file));
  EXPECT_TRUE(bus_.CloseHandle(again));
  EXPECT_TRUE(bus_.CloseHandle(event));
}

TEST_F(BusTest, HandlesEventsAndRecordSizes) {
  const Handle a = bus_.CreateEventA(nullptr, true, false, "NAME");
  EXPECT_EQ(bus_.GetLastError(), 0u);
  // Creating an event under a name in use succeeds with a second handle to the same object; the
  // last error is what reveals that it existed already.
  const Handle b = bus_.CreateEventA(nullptr, true, true, "NAME");
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_NE(a, b);
  EXPECT_GT(a, 0);
  EXPECT_EQ(bus_.EventObject(a), bus_.EventObject(b));
  // The handle from this call is not kept, so it stays open and accounts for the one handle left
  // at the end.
  EXPECT_NE(bus_.EventObject(Event()), bus_.EventObject(a));
  EXPECT_TRUE(bus_.CloseHandle(a));
  EXPECT_FALSE(bus_.CloseHandle(a));  // never reused, so now invalid
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_TRUE(bus_.CloseHandle(platform::kInvalidHandle));
  EXPECT_FALSE(bus_.CloseHandle(0));

  platform::Guid guid{};
  bus_.HidD_GetHidGuid(&guid);
  const Handle set = bus_.SetupDiGetClassDevsA(&guid, 0x12);
  platform::DeviceInterfaceData data{};
  // The size field is checked before the index is used: a record one byte too large is refused
  // although interface 0 exists.
  data.cbSize = sizeof(data) + 1;
  EXPECT_FALSE(bus_.SetupDiEnumDeviceInterfaces(set, &guid, 0, &data));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInvalidUserBuffer);
  data.cbSize = sizeof(data);
  // The reader lists two interfaces. Index 1 is the write interface, as the path check below
  // confirms, and index 2 is past the end.
  ASSERT_TRUE(bus_.SetupDiEnumDeviceInterfaces(set, &guid, 1, &data));
  EXPECT_FALSE(bus_.SetupDiEnumDeviceInterfaces(set, &guid, 2, &data));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorNoMoreItems);

  std::uint32_t needed = 0;
  // Asking without a buffer fails on purpose but reports the size needed: four bytes for the size
  // field, the path, and its terminating zero.
  EXPECT_FALSE(bus_.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInsufficientBuffer);
  EXPECT_EQ(needed, 4 + reader_.WritePath().size() + 1);
  std::vector<std::uint8_t> detail(needed, 0);
  // The buffer is zeroed, so setting the first byte sets the whole little-endian size field. It
  // must hold the fixed record size, not the length of the buffer.
  detail[0] = 6;
  EXPECT_FALSE(bus_.SetupDiGetDeviceInterfaceDetailA(set, &data, detail.data(), needed, nullptr));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInvalidUserBuffer);
  detail[0] = static_cast<std::uint8_t>(platform::kDetailRecordSize);
  ASSERT_TRUE(bus_.SetupDiGetDeviceInterfaceDetailA(set, &data, detail.data(), needed, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(detail.data() + 4)), reader_.WritePath());
  EXPECT_TRUE(bus_.SetupDiDestroyDeviceInfoList(set));

  const Handle file = OpenRead();
  platform::HidAttributes attributes{11, 0, 0, 0};
  EXPECT_FALSE(bus_.HidD_GetAttributes(file, &attributes));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInvalidParameter);
  bus_.CloseHandle(file);
  bus_.CloseHandle(b);
  EXPECT_EQ(bus_.OpenHandles().Total(), 1u);  // the unnamed event above
}

TEST_F(BusTest, PathsFollowThePlatformConvention) {
  // The vendor number comes from the default configuration, while pid_0120 is the product ID 288
  // in hexadecimal.
  char expected[128];
  std::snprintf(expected, sizeof(expected),
                "\\\\?\\hid#vid_%04x&pid_0120&mi_00#7&1a2b3c4d&0&0000#"
                "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                static_cast<unsigned>(sim::ReaderConfig().vendorId));
  EXPECT_EQ(reader_.ReadPath(), expected);
  EXPECT_NE(reader_.WritePath().find("&mi_01#"), std::string::npos);
  // A second reader gets paths of its own.
  const sim::ReaderId second = bus_.AddReader();
  EXPECT_NE(bus_.ReadPath(second), reader_.ReadPath());
}

TEST_F(BusTest, FormatsSystemMessages) {
  char buffer[129];
  // The returned length counts the 28 characters of the sentence plus CR and LF, without the
  // terminating zero.
  EXPECT_EQ(bus_.FormatMessageA(0x1000, 1167, buffer, 128), 30u);
  EXPECT_STREQ(buffer, "The device is not connected.\r\n");
  EXPECT_GT(bus_.FormatMessageA(0x1000, 995, buffer, 128), 0u);
  // A return of 0 means no text was written: first for a code with no message, then for a buffer
  // too small for its message.
  EXPECT_EQ(bus_.FormatMessageA(0x1000, 0x7777, buffer, 128), 0u);
  EXPECT_EQ(bus_.FormatMessageA(0x1000, 6, buffer, 10), 0u);
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInsufficientBuffer);
}

TEST_F(BusTest, FailsTheNthCallOfAnOperation) {
  // The count starts at 1 and the failure happens once, so the third call works again.
  bus_.FailCall(sim::Op::kCreateEvent, 2, platform::kErrorNotEnoughMemory);
  const Handle first = Event();
  EXPECT_GT(first, 0);
  EXPECT_EQ(Event(), 0);
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorNotEnoughMemory);
  const Handle third = Event();
  EXPECT_GT(third, 0);
  // The failed call is counted as a call but leaves no open event behind.
  EXPECT_EQ(bus_.CallCount(sim::Op::kCreateEvent), 3u);
  EXPECT_EQ(bus_.OpenHandles().events, 2u);
  bus_.CloseHandle(first);
  bus_.CloseHandle(third);
}

TEST_F(BusTest, WritesReachTheDeviceAndAreRecorded) {
  const Handle write = bus_.CreateFileA(reader_.WritePath().c_str(), kRW, 1, nullptr, 3, 4);
  std::uint32_t n = 0;
  clock_.Advance(7);
  EXPECT_TRUE(bus_.WriteFile(write, kEnable, 8, &n, nullptr));
  EXPECT_EQ(n, 8u);
  // A seven-byte write is refused before it reaches the device, which is why the log holds a
  // single entry, stamped 500 + 7.
  EXPECT_FALSE(bus_.WriteFile(write, kEnable, 7, &n, nullptr));
  const auto log = reader_.OutputLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].timeMs, 507u);
  EXPECT_EQ(log[0].bytes, Bytes(kEnable, kEnable + 8));
  EXPECT_TRUE(reader_.Lights().enabled);
  EXPECT_FALSE(bus_.WriteFile(0, kEnable, 8, &n, nullptr));
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorInvalidHandle);
  bus_.CloseHandle(write);
}

}  // namespace

namespace {

// The same bus in real time, as a command-line client runs it: the wait
// sleeps until the report comes (a few milliseconds here) and completes.
TEST(RealTimeBus, CompletesAReadWhenItsReportComes) {
  platform::RealClock clock;
  sim::SimulatedReader reader(clock);
  sim::SimulatedBus& bus = reader.Bus();
  const Handle file = bus.CreateFileA(reader.ReadPath().c_str(), 0xC0000000u, 3, nullptr, 3,
                                      platform::kFileFlagOverlapped);
  const Handle event = bus.CreateEventA(nullptr, true, false, nullptr);
  std::uint8_t buffer[64];
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint32_t n = 0;
  EXPECT_FALSE(bus.ReadFile(file, buffer, 64, &n, &ov));
  // Sent 3 ms ahead, after the read is pending, so the wait has something to sleep for. The 5000
  // ms below is an upper limit and not the time the test takes.
  bus.SendInput(reader.Id(), Bytes(64, 7), 3);
  EXPECT_EQ(bus.WaitForSingleObject(event, 5000), platform::kWaitObject0);
  EXPECT_TRUE(bus.GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(n, 64u);
  bus.CloseHandle(file);
  bus.CloseHandle(event);
}

}  // namespace
