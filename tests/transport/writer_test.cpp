// Output reports, command text and the device commands.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

using namespace OrvaneHID;

namespace transport_test {
namespace {

using modHidAPIs::EncodeCommandText;
using modHidAPIs::GetErrorText;
using modHidAPIs::SendCommandText;
using modHidAPIs::writedatawithdata;

// Fills n bytes counting up from first, wrapping past 255 through the cast. Run(7) is 1 to 7, so a
// report shows by its values which payload bytes it carried and where it stopped.
Bytes Run(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// One call of writedatawithdata: flag is the enabled state set beforehand, and written says
// whether a report must go out. When written is false, report stays empty and is not compared.
struct WriteCase {
  const char* name;
  Bytes payload;
  bool flag;
  bool written;
  Bytes report;
};

// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// An expected report is 2, a count byte, then six payload bytes padded with zeros. The count byte
// is the payload length, plus 0x80 when the flag is set, and the sum must fit a byte. With the
// flag, 127 gives 0xFF and 128 is refused; without it, 255 gives 0xFF and 256 is refused. Payloads
// longer than six are counted in full but cut, so 130 bytes without the flag send 0x82 and bytes 1
// to 6.
const WriteCase kWrites[] = {
    {"StatusFlagSet", {0}, true, true, B({2, 0x80, 0, 0, 0, 0, 0, 0})},
    {"StatusFlagClear", {0}, false, true, B({2, 0, 0, 0, 0, 0, 0, 0})},
    {"TwoBytesFlagSet", {0x1B, 0x56}, true, true, B({2, 0x82, 0x1B, 0x56, 0, 0, 0, 0})},
    {"TwoBytesFlagClear", {0x1B, 0x56}, false, true, B({2, 0x02, 0x1B, 0x56, 0, 0, 0, 0})},
    {"OneByte", {0x07}, true, true, B({2, 0x81, 7, 0, 0, 0, 0, 0})},
    // Two zero bytes are a payload of two; only a single 0 counts as none.
    {"TwoZeros", {0, 0}, true, true, B({2, 0x82, 0, 0, 0, 0, 0, 0})},
    {"SixBytes", Run(6), true, true, B({2, 0x86, 1, 2, 3, 4, 5, 6})},
    {"SevenBytesCountedSixCarried", Run(7), true, true, B({2, 0x87, 1, 2, 3, 4, 5, 6})},
    {"Length127FlagSet", Run(127), true, true, B({2, 0xFF, 1, 2, 3, 4, 5, 6})},
    {"Length128FlagSetRefused", Run(128), true, false, {}},
    {"Length130FlagClear", Run(130), false, true, B({2, 0x82, 1, 2, 3, 4, 5, 6})},
    {"Length255FlagClear", Run(255), false, true, B({2, 0xFF, 1, 2, 3, 4, 5, 6})},
    {"Length256FlagClearRefused", Run(256), false, false, {}},
    {"EmptyRefused", {}, true, false, {}},
};

class WriterTest : public TransportTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriterTest, BuildsTheReportFromFlagAndPayload) {
  const WriteCase& c = GetParam();
  Open();
  // The state is set directly, not through SetReaderEnabled, which would send a report of its own
  // and upset the count of one below.
  State().mblnReaderEnabled = c.flag ? kTrue : kFalse;
  const Bytes before = c.payload;
  // Taken after Open, which creates an event itself, so the difference below belongs to the write
  // alone.
  const std::size_t events = bus_.EventCreations().size();

  const Text result = writedatawithdata(c.payload);

  EXPECT_EQ(c.payload, before);
  if (c.written) {
    // An empty text means success; a refusal or failure is reported by a message.
    EXPECT_EQ(result, Text());
    ASSERT_EQ(reader_.OutputReports().size(), 1u);
    EXPECT_EQ(Hex(reader_.OutputReports()[0]), Hex(c.report));
    EXPECT_EQ(bus_.EventCreations().size(), events + 1);
  } else {
    EXPECT_NE(result, Text());
    EXPECT_TRUE(reader_.OutputReports().empty());
    EXPECT_EQ(bus_.EventCreations().size(), events);  // refused before any event
  }
  // The one event left is the one Open made, which stays until the fixture's TearDown discards the
  // thread state.
  EXPECT_EQ(bus_.OpenHandles().events, 1u);  // the write event is gone again
}

INSTANTIATE_TEST_SUITE_P(Payloads, WriterTest, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, WriteEventIsPrivateSignalledAndClosedAfterTheWrite) {
  Open();
  ASSERT_EQ(writedatawithdata({7}), Text());
  const auto events = bus_.EventCreations();
  // Open made the first event and the write the second, hence index 1.
  ASSERT_EQ(events.size(), 2u);
  const sim::EventRecord& e = events[1];
  EXPECT_FALSE(e.named);
  // With manual reset and an initial signalled state, a wait on the event returns at once until
  // something resets it.
  EXPECT_TRUE(e.manualReset);
  EXPECT_TRUE(e.initialState);
  ASSERT_TRUE(e.hadSecurity);
  EXPECT_EQ(e.security.bInheritHandle, -1);
  EXPECT_EQ(bus_.EventObject(e.result), 0u);  // closed
}

TEST_F(TransportTest, WriteSucceedsWhileAnotherHolderKeepsAnEventOfTheOldName) {
  Open();
  // This named event exists throughout the write. The write still succeeds because its own event
  // has no name and so cannot collide with it.
  const platform::Handle other = bus_.CreateEventA(nullptr, true, true, "USBWRITE546");
  EXPECT_EQ(writedatawithdata({7}), Text());
  EXPECT_EQ(reader_.OutputReports().size(), 1u);
  // The test owns this handle, and TearDown expects no open events.
  bus_.CloseHandle(other);
}

// A way to make a write fail and the text it must then return. The arrange member is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct FailedWriteCase {
  const char* name;
  void (*arrange)(sim::SimulatedBus&, sim::SimulatedReader&);
  Text text;
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

// The expected texts are the system messages for the error each row provokes, without their line
// end. NoWriteInterface arranges nothing, because the test itself leaves out Open for that row.
const FailedWriteCase kFailedWrites[] = {
    {"NoWriteInterface", [](sim::SimulatedBus&, sim::SimulatedReader&) {},
     L"The handle is invalid."},
    {"ReaderUnplugged", [](sim::SimulatedBus&, sim::SimulatedReader& r) { r.Unplug(); },
     L"The device is not connected."},
    {"WriteFails",
     [](sim::SimulatedBus& b, sim::SimulatedReader&) {
       b.FailCall(sim::Op::kWriteFile, 1, platform::kErrorGenFailure);
     },
     L"A device attached to the system is not functioning."},
    {"WaitFails",
     [](sim::SimulatedBus& b, sim::SimulatedReader&) {
       b.FailCall(sim::Op::kWaitForSingleObject, 1, platform::kErrorInvalidHandle);
     },
     L"The handle is invalid."},
    {"MessageLookupFails",
     [](sim::SimulatedBus& b, sim::SimulatedReader&) {
       b.FailCall(sim::Op::kWriteFile, 1, platform::kErrorGenFailure);
       // Here the write fails and so does the lookup of its message, which leaves an empty text.
       // That is also what success returns, so the empty output log is what tells the two apart.
       b.FailCall(sim::Op::kFormatMessage, 1, platform::kErrorInvalidParameter);
     },
     L""},
};

class FailedWriteTest : public TransportTest,
                        public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWriteTest, ReturnsTheSystemMessageAndChangesNothing) {
  const FailedWriteCase& c = GetParam();
  // The test picks its path by row name here and at the WaitFails check, so renaming either row
  // changes what is tested.
  if (std::string(c.name) != "NoWriteInterface") Open();
  State().mblnReaderEnabled = kTrue;
  c.arrange(bus_, reader_);
  // Read after arrange, so that only a change made by the write itself can show.
  const auto readyBefore = State().mblnDeviceReady;

  const Text result = writedatawithdata({0x1B, 0x49});

  EXPECT_EQ(result, c.text);
  EXPECT_EQ(State().mblnReaderEnabled, kTrue);
  EXPECT_EQ(State().mblnDeviceReady, readyBefore);
  // In the WaitFails row the wait is what fails, not the write call, so the output log is left
  // unchecked.
  if (std::string(c.name) != "WaitFails") {
    EXPECT_TRUE(reader_.OutputReports().empty());
  }
  // No event is open in the row that skips Open, and one is open in the others. A failed write
  // must not add its own.
  EXPECT_LE(bus_.OpenHandles().events, 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedWriteTest, ::testing::ValuesIn(kFailedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is open at first, so the flag is kept although no report can go out. It is stored as
// given: 5 stays 5, and being nonzero it sets the 0x80 bit in the next report, giving 0x81 for one
// byte.
TEST_F(TransportTest, EnableFlagIsStoredEvenWhenTheReportCannotBeWritten) {
  modHidAPIs::SetReaderEnabled(kTrue);
  EXPECT_EQ(modHidAPIs::GetReaderEnabled(), kTrue);
  modHidAPIs::SetReaderEnabled(5);
  EXPECT_EQ(modHidAPIs::GetReaderEnabled(), 5);
  Open();
  EXPECT_EQ(modHidAPIs::GetReaderEnabled(), 5);  // no open connection had it set
  modHidAPIs::SignalReadResult(kTrue);
  EXPECT_EQ(reader_.OutputReports(), std::vector<Bytes>{B({2, 0x81, 7, 0, 0, 0, 0, 0})});
  modHidAPIs::SetReaderEnabled(kFalse);
  EXPECT_EQ(modHidAPIs::GetReaderEnabled(), kFalse);
  // Disabling sends the status report with a clear count byte, which shows that the new flag is
  // stored before the report is built.
  EXPECT_EQ(reader_.OutputReports().back(), B({2, 0, 0, 0, 0, 0, 0, 0}));
}

// Message lookups go through the installed simulation, so a bus is needed even without a reader.
// Code 0 has a text too, while an unknown code gives an empty one.
TEST(ErrorText, SystemMessagesLoseTheirLineEnd) {
  platform::VirtualClock clock;
  sim::SimulatedBus bus(clock);
  sim::ScopedSimulation use(bus);
  EXPECT_EQ(GetErrorText(6), Text(L"The handle is invalid."));
  EXPECT_EQ(GetErrorText(1167), Text(L"The device is not connected."));
  EXPECT_EQ(GetErrorText(183), Text(L"Cannot create a file when that file already exists."));
  EXPECT_EQ(GetErrorText(0), Text(L"The operation completed successfully."));
  EXPECT_EQ(GetErrorText(0x2345678), Text());
}

TEST(MinLong, GivesTheSmallerAndTheFirstWhenEqual) {
  EXPECT_EQ(modHidAPIs::MinLong(2, 6), 2);
  EXPECT_EQ(modHidAPIs::MinLong(10, 6), 6);
  EXPECT_EQ(modHidAPIs::MinLong(6, 6), 6);
  EXPECT_EQ(modHidAPIs::MinLong(-1, 0), -1);
}

struct EncodeCase {
  const wchar_t* text;
  bool parse;
  Bytes bytes;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  // The stream is narrow, so a character outside ASCII is printed as a question mark.
  for (const wchar_t* p = c.text; *p; ++p) *os << static_cast<char>(*p < 128 ? *p : '?');
  *os << (c.parse ? " (tokens)" : " (plain)");
}

// With tokens on, upper-case ESC, BEL and NAK become one byte each, and &H or &h followed by two
// decimal digits becomes the byte those digits spell in hex. Anything else goes through one byte
// per character. So x&H123 gives 0x78, 0x12 and then 0x33 for the left-over 3, while &HFF and &H7
// stay plain text. With tokens off, nothing is replaced.
const EncodeCase kEncodings[] = {
    {L"ESCV", true, {0x1B, 0x56}},
    {L"ESCI", true, {0x1B, 0x49}},
    {L"esc", true, {0x65, 0x73, 0x63}},
    {L"EsC", true, {0x45, 0x73, 0x43}},
    {L"BEL", true, {0x07}},
    {L"NAK", true, {0x15}},
    {L"&h07", true, {0x07}},
    {L"&H41", true, {0x41}},
    {L"&H99", true, {0x99}},
    {L"&H00", true, {0x00}},
    {L"&H7", true, {0x26, 0x48, 0x37}},
    {L"&HFF", true, {0x26, 0x48, 0x46, 0x46}},
    {L"&H4", true, {0x26, 0x48, 0x34}},
    {L"&H", true, {0x26, 0x48}},
    {L"x&H123", true, {0x78, 0x12, 0x33}},
    {L"ESCESC", true, {0x1B, 0x1B}},
    {L"BELL", true, {0x07, 0x4C}},
    {L"ES", true, {0x45, 0x53}},
    {L"NAKBELESC&H10", true, {0x15, 0x07, 0x1B, 0x10}},
    {L"ESC", false, {0x45, 0x53, 0x43}},
    {L"&H41", false, {0x26, 0x48, 0x34, 0x31}},
    {L"", true, {}},
    {L"\u00e9", true, {0xE9}},
};

class EncoderTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncoderTest, TurnsTokensIntoBytes) {
  const EncodeCase& c = GetParam();
  // Starts with a stray byte, so the encoder must replace the old content and not append to it.
  // The empty text shows this best, as its result must be empty.
  Bytes payload = {0xAA};
  ASSERT_TRUE(EncodeCommandText(c.text, c.parse ? kTrue : kFalse, &payload));
  EXPECT_EQ(Hex(payload), Hex(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Tokens, EncoderTest, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique. Other characters become x, and the index keeps equal texts
                           // apart: &H41 gives 7_tokens_xH41 and 20_plain_xH41.
                           std::string name = std::to_string(info.index) +
                                              (info.param.parse ? "_tokens_" : "_plain_");
                           for (const wchar_t* p = info.param.text; *p; ++p) {
                             const bool plain = (*p >= L'0' && *p <= L'9') ||
                                                (*p >= L'A' && *p <= L'Z') ||
                                                (*p >= L'a' && *p <= L'z');
                             name += plain ? static_cast<char>(*p) : 'x';
                           }
                           return name;
                         });

// A text of 32768 characters is refused in both modes and one of 32765 is accepted. U+4E00 does
// not fit in one byte, so it is refused as well.
TEST(Encoder, RefusesTextsItCannotEncode) {
  Bytes payload;
  EXPECT_FALSE(EncodeCommandText(Text(32768, L'A'), kTrue, &payload));
  EXPECT_FALSE(EncodeCommandText(Text(32768, L'A'), kFalse, &payload));
  EXPECT_FALSE(EncodeCommandText(L"AB\u4e00", kTrue, &payload));
  EXPECT_TRUE(EncodeCommandText(Text(32765, L'A'), kFalse, &payload));
  EXPECT_EQ(payload.size(), 32765u);
}

TEST(Encoder, IsAllDigits) {
  // An empty text counts as all digits. The slash and colon below are the ASCII neighbours of 0
  // and 9, so they catch a range that is one too wide.
  EXPECT_EQ(modHidAPIs::IsAllDigits(L""), kTrue);
  EXPECT_EQ(modHidAPIs::IsAllDigits(L"09"), kTrue);
  EXPECT_EQ(modHidAPIs::IsAllDigits(L"0A"), kFalse);
  EXPECT_EQ(modHidAPIs::IsAllDigits(L"/:"), kFalse);
}

// The reader is enabled, so each count byte has 0x80 set. &H00 parses to a single zero byte, which
// counts as no payload and gives 0x80. Eight letters are counted as 8 but only six are carried.
// With parsing off, ESCV goes out as four letters.
TEST_F(TransportTest, CommandTextGoesOutAsOneReport) {
  OpenEnabled();
  SendCommandText(L"&H00", kTrue, kFalse);
  SendCommandText(L"ABCDEFGH", kTrue, kFalse);
  SendCommandText(L"ESCV", kFalse, kFalse);
  EXPECT_EQ(reader_.OutputReports(),
            (std::vector<Bytes>{B({2, 0x80, 0, 0, 0, 0, 0, 0}),
                                B({2, 0x88, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}),
                                B({2, 0x84, 0x45, 0x53, 0x43, 0x56, 0, 0})}));
}

TEST_F(TransportTest, CommandTextThatSendsNothingStillReadsWhenAReplyIsAwaited) {
  OpenEnabled();
  ASSERT_TRUE(reader_.Scan("r", Bare()));
  const std::uint64_t start = Now();
  EXPECT_EQ(SendCommandText(L"", kTrue, kTrue), Text(L"r"));
  EXPECT_TRUE(reader_.OutputReports().empty());
  // The waiting scan is read without delay, then one 250 ms wait finds nothing more and ends the
  // read.
  EXPECT_EQ(Now() - start, 250u);

  // A text that cannot be encoded sends nothing and reads nothing.
  const std::uint64_t reads = bus_.CallCount(sim::Op::kReadFile);
  EXPECT_EQ(SendCommandText(Text(40000, L'A'), kTrue, kTrue), Text());
  EXPECT_EQ(SendCommandText(L"\u4e00", kTrue, kTrue), Text());
  EXPECT_EQ(bus_.CallCount(sim::Op::kReadFile), reads);
  EXPECT_TRUE(reader_.OutputReports().empty());
}

struct CommandCase {
  const char* name;
  bool lightMode;  // SetLightMode, else SignalReadResult
  bool argument;
  bool flag;
  Bytes report;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Light mode sends ESC V or ESC I, and a read result sends BEL or NAK, the same bytes the encoder
// gives for those tokens. The flag only adds 0x80 to the count: two bytes give 0x82 or 0x02.
const CommandCase kCommands[] = {
    {"VisibleFlagSet", true, true, true, B({2, 0x82, 0x1B, 0x56, 0, 0, 0, 0})},
    {"VisibleFlagClear", true, true, false, B({2, 0x02, 0x1B, 0x56, 0, 0, 0, 0})},
    {"DefaultFlagSet", true, false, true, B({2, 0x82, 0x1B, 0x49, 0, 0, 0, 0})},
    {"DefaultFlagClear", true, false, false, B({2, 0x02, 0x1B, 0x49, 0, 0, 0, 0})},
    {"GoodReadFlagSet", false, true, true, B({2, 0x81, 0x07, 0, 0, 0, 0, 0})},
    {"GoodReadFlagClear", false, true, false, B({2, 0x01, 0x07, 0, 0, 0, 0, 0})},
    {"BadReadFlagSet", false, false, true, B({2, 0x81, 0x15, 0, 0, 0, 0, 0})},
    {"BadReadFlagClear", false, false, false, B({2, 0x01, 0x15, 0, 0, 0, 0, 0})},
};

class CommandTest : public TransportTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, SendsItsReportAndTheReaderResponds) {
  const CommandCase& c = GetParam();
  c.flag ? OpenEnabled() : Open();
  const std::uint64_t start = Now();
  const std::uint64_t reads = bus_.CallCount(sim::Op::kReadFile);

  if (c.lightMode)
    modHidAPIs::SetLightMode(c.argument ? kTrue : kFalse);
  else
    modHidAPIs::SignalReadResult(c.argument ? kTrue : kFalse);

  ASSERT_EQ(reader_.OutputReports().size(), 1u);
  EXPECT_EQ(Hex(reader_.OutputReports()[0]), Hex(c.report));
  const sim::DeviceState d = reader_.Lights();
  if (c.lightMode) {
    EXPECT_EQ(d.lightMode, c.argument ? sim::LightMode::kVisible : sim::LightMode::kDefault);
    // The reply is read: it comes at once, then one 250 ms wait finds nothing.
    EXPECT_EQ(Now() - start, 250u);
    EXPECT_EQ(bus_.ReportsRead(reader_.Id()), 1u);
    EXPECT_EQ(modHidAPIs::GetDeviceReady(), kTrue);
  } else {
    EXPECT_EQ(d.beeps, c.argument ? 1 : 3);
    EXPECT_EQ(d.greenLight, c.argument);
    // The red light is off only after a good read with the flag set. With the flag clear it stays
    // on, even beside the green light of a good read.
    EXPECT_EQ(d.redLight, !c.flag || !c.argument);
    EXPECT_EQ(bus_.CallCount(sim::Op::kReadFile), reads);  // no reply awaited
    EXPECT_EQ(Now(), start);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Without Open the write has no interface to use, but SetLightMode still goes on to its read. That
// single read fails without waiting and leaves the device marked as not ready.
TEST_F(TransportTest, LightModeWithoutWriteInterfaceSendsNothingButStillReads) {
  const std::uint64_t start = Now();
  modHidAPIs::SetLightMode(kTrue);
  EXPECT_TRUE(reader_.OutputReports().empty());
  EXPECT_EQ(bus_.CallCount(sim::Op::kReadFile), 1u);
  EXPECT_EQ(modHidAPIs::GetDeviceReady(), kFalse);
  EXPECT_EQ(Now(), start);  // the read failed at once
}

}  // namespace
}  // namespace transport_test
