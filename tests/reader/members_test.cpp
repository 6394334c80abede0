// The reader object's members: states, transitions, result codes and the
// output reports each member sends.
#include <gtest/gtest.h>

#include "tests/reader/reader_fixture.h"

using namespace OrvaneHID;

namespace reader_test {
namespace {

// In the reports expected in this file, the second byte has 0x80 set while the reader is enabled,
// and its low bits equal the number of bytes that follow. A bare status carries none, so enabling
// gives 0x80 and disabling 0x00, while a good read on an enabled reader adds one byte and gives
// 0x81.
const sim::Bytes kEnableStatus = Report({0x02, 0x80});
const sim::Bytes kDisableStatus = Report({0x02, 0x00});

// State 1 means closed and 0 means open. These are the values an object has before its first open,
// and later tests rely on them as their starting point.
TEST_F(ReaderTest, NewObjectIsClosedAndEmpty) {
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_EQ(reader->GetAutoDisable(), kFalse);
  EXPECT_EQ(reader->GetVisibleLightMode(), kFalse);
  EXPECT_EQ(reader->GetLastRead(), Text());
  // Creation opens, sends and starts nothing.
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
}

// Every member that a closed object refuses: 106, nothing sent, value dropped.
struct ClosedCase {
  // Becomes the last part of the generated test name, so it must be unique in the list and hold
  // only letters and digits.
  const char* name;
  std::function<std::int32_t(clsLKM260&)> call;  // returns what the member returned, or -1
};

// ReaderTest is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in testing::Test a second time.
class ClosedObjectTest : public ReaderTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedObjectTest, RefusesWith106AndSendsNothing) {
  // Opened and closed once, so the transport has a path and could send.
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->CloseDevice();
  // Taken after the close, so that only reports sent by the refused member itself are counted.
  const std::size_t mark = SentCount();
  const std::int32_t returned = GetParam().call(*reader);
  // -1 stands for a setter case, where the refusal can be seen only in the result code checked
  // below.
  if (returned != -1) {
    EXPECT_EQ(returned, OPOS_E_ILLEGAL);
  }
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  EXPECT_TRUE(SentSince(mark).empty());
  EXPECT_EQ(reader->GetState(), 1);
  // A new object holds kFalse in these three properties, so a kTrue passed by one of the cases
  // would show here if it had been stored.
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_EQ(reader->GetAutoDisable(), kFalse);
  EXPECT_EQ(reader->GetVisibleLightMode(), kFalse);
}

// In the setter cases the comma expression runs the setter, drops its result and yields -1.
// ClearInput and LastReadSuccess hand back their own code, which must be 106 as well.
INSTANTIATE_TEST_SUITE_P(
    Members, ClosedObjectTest,
    ::testing::Values(
        ClosedCase{"EnableTrue", [](clsLKM260& r) { return r.SetDeviceEnabled(kTrue), -1; }},
        ClosedCase{"EnableFalse", [](clsLKM260& r) { return r.SetDeviceEnabled(kFalse), -1; }},
        ClosedCase{"AutoDisable", [](clsLKM260& r) { return r.SetAutoDisable(kTrue), -1; }},
        ClosedCase{"VisibleLight", [](clsLKM260& r) { return r.SetVisibleLightMode(kTrue), -1; }},
        ClosedCase{"ClearInput", [](clsLKM260& r) { return r.ClearInput(); }},
        ClosedCase{"GoodRead", [](clsLKM260& r) { return r.LastReadSuccess(kTrue); }},
        ClosedCase{"BadRead", [](clsLKM260& r) { return r.LastReadSuccess(kFalse); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What each member sends to the reader, byte for byte.
struct SendCase {
  const char* name;
  // Enables the reader before the mark is taken, so the reports of that enable are not part of the
  // expected list.
  bool enabledFirst;
  std::function<void(clsLKM260&)> call;
  // The complete list in sending order; an empty list means that the call must send nothing at
  // all.
  std::vector<sim::Bytes> sent;
  std::int32_t result;
};

class SentReportsTest : public ReaderTest, public ::testing::WithParamInterface<SendCase> {};

// Compares whole reports in order, so an extra, missing or swapped report fails the case. The mark
// comes after the setup and the checks come before the final close, which keeps both out of the
// result.
TEST_P(SentReportsTest, SendsExactlyTheseReports) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  if (GetParam().enabledFirst) {
    reader->SetDeviceEnabled(kTrue);
    ASSERT_EQ(reader->GetDeviceEnabled(), kTrue);
  }
  const std::size_t mark = SentCount();
  GetParam().call(*reader);
  EXPECT_EQ(SentSince(mark), GetParam().sent);
  // Must be read before the close below, because a successful close sets the result code itself.
  EXPECT_EQ(reader->GetResultCode(), GetParam().result);
  // An open object stays registered with the poll timer, so the case closes it. For the two close
  // cases this is a second close, which simply succeeds.
  reader->CloseDevice();
}

// The light command is two bytes, 0x1B and a letter: 'I' for the default light and 'V' for the
// visible one. The same command exists in two forms because the second byte also carries the
// enabled state, 0x82 or 0x02.
const sim::Bytes kDefaultLightEnabled = Report({0x02, 0x82, 0x1B, 'I'});
const sim::Bytes kDefaultLightDisabled = Report({0x02, 0x02, 0x1B, 'I'});
const sim::Bytes kVisibleLightEnabled = Report({0x02, 0x82, 0x1B, 'V'});
const sim::Bytes kVisibleLightDisabled = Report({0x02, 0x02, 0x1B, 'V'});

// The order within a list matters. Enabling sends the status first and the light second, with the
// light report already marked enabled. Disabling goes the other way: the default light while still
// enabled, then the status. Closing an enabled reader sends the disable status alone, without a
// light report.
INSTANTIATE_TEST_SUITE_P(
    Members, SentReportsTest,
    ::testing::Values(
        SendCase{"Open", false, [](clsLKM260&) {}, {}, OPOS_SUCCESS},
        SendCase{"Enable",
                 false,
                 [](clsLKM260& r) { r.SetDeviceEnabled(kTrue); },
                 {kEnableStatus, kDefaultLightEnabled},
                 OPOS_SUCCESS},
        SendCase{"EnableWithVisibleLight",
                 false,
                 [](clsLKM260& r) {
                   // The mode goes out at once with 0x02, as the reader is still disabled. The
                   // enable then sends its status and repeats the mode with 0x82, which makes
                   // three reports in all.
                   r.SetVisibleLightMode(kTrue);
                   r.SetDeviceEnabled(kTrue);
                 },
                 {kVisibleLightDisabled, kEnableStatus, kVisibleLightEnabled},
                 OPOS_SUCCESS},
        SendCase{"Disable",
                 true,
                 [](clsLKM260& r) { r.SetDeviceEnabled(kFalse); },
                 {kDefaultLightEnabled, kDisableStatus},
                 OPOS_SUCCESS},
        // A true other than -1 is not the stored true: the enable runs again.
        SendCase{"EnableAgainWithOne",
                 true,
                 [](clsLKM260& r) { r.SetDeviceEnabled(1); },
                 {kEnableStatus, kDefaultLightEnabled},
                 OPOS_SUCCESS},
        SendCase{"EnableUnchanged",
                 true,
                 [](clsLKM260& r) { r.SetDeviceEnabled(kTrue); },
                 {},
                 OPOS_E_ILLEGAL},
        SendCase{"DisableUnchanged",
                 false,
                 [](clsLKM260& r) { r.SetDeviceEnabled(kFalse); },
                 {},
                 OPOS_E_ILLEGAL},
        SendCase{"VisibleLightWhileDisabled",
                 false,
                 [](clsLKM260& r) { r.SetVisibleLightMode(kTrue); },
                 {kVisibleLightDisabled},
                 OPOS_SUCCESS},
        SendCase{"DefaultLightWhileEnabled",
                 true,
                 [](clsLKM260& r) { r.SetVisibleLightMode(kFalse); },
                 {kDefaultLightEnabled},
                 OPOS_SUCCESS},
        SendCase{"GoodReadEnabled",
                 true,
                 [](clsLKM260& r) { r.LastReadSuccess(kTrue); },
                 {Report({0x02, 0x81, 0x07})},
                 OPOS_SUCCESS},
        SendCase{"GoodReadDisabled",
                 false,
                 [](clsLKM260& r) { r.LastReadSuccess(kTrue); },
                 {Report({0x02, 0x01, 0x07})},
                 OPOS_SUCCESS},
        SendCase{"BadReadEnabled",
                 true,
                 [](clsLKM260& r) { r.LastReadSuccess(kFalse); },
                 {Report({0x02, 0x81, 0x15})},
                 OPOS_SUCCESS},
        SendCase{
            "AutoDisable", true, [](clsLKM260& r) { r.SetAutoDisable(kTrue); }, {}, OPOS_SUCCESS},
        SendCase{"ClearInput", true, [](clsLKM260& r) { r.ClearInput(); }, {}, OPOS_SUCCESS},
        SendCase{"CloseEnabled",
                 true,
                 [](clsLKM260& r) { r.CloseDevice(); },
                 {kDisableStatus},
                 OPOS_SUCCESS},
        SendCase{"CloseDisabled", false, [](clsLKM260& r) { r.CloseDevice(); }, {}, OPOS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one object through closed, open and disabled, open and enabled, and back, checking the
// object's fields, the poll timer and the simulated device together at each stop.
TEST_F(ReaderTest, WalksThroughTheStatesAndTransitions) {
  // Closed -> Open, disabled: polled, not enabled, nothing sent.
  EXPECT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetState(), 0);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_TRUE(Polled(reader));
  EXPECT_EQ(modTimer::CurrentInterval(), 40);
  // -> Open, enabled.
  reader->SetDeviceEnabled(kTrue);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  EXPECT_TRUE(Polled(reader));
  EXPECT_FALSE(bus.State(device).redLight);
  // -> Open, disabled: the disable leaves polling alone.
  const auto timer = modTimer::CurrentTimerId();
  reader->SetDeviceEnabled(kFalse);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  // An equal id shows that the timer was neither stopped nor started again by the disable.
  EXPECT_EQ(modTimer::CurrentTimerId(), timer);
  EXPECT_TRUE(bus.State(device).redLight);
  // -> Open, enabled -> Closed, without an event.
  reader->SetDeviceEnabled(kTrue);
  EXPECT_EQ(reader->CloseDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  // The device itself was told to disable before its handles were closed; clearing the object's
  // own field would not be enough.
  EXPECT_FALSE(bus.State(device).enabled);
  // The closed event reports a lost reader. A close asked for by the client raises none.
  EXPECT_TRUE(sink->closed.empty());
  // And open again.
  EXPECT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetState(), 0);
  reader->CloseDevice();
}

// The refusal must come before the search, because probing the bus or replacing the connection
// would disturb the one in use. The unchanged count of opens shows the first, and the document
// delivered afterwards shows the second.
TEST_F(ReaderTest, SecondOpenIsRefusedAndChangesNothing) {
  OpenAndEnable(reader);
  const auto opens = bus.Opens().size();
  EXPECT_EQ(reader->OpenDevice(), OPOS_E_ILLEGAL);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(reader->GetState(), 0);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  EXPECT_EQ(bus.Opens().size(), opens);
  EXPECT_TRUE(Polled(reader));
  bus.Scan(device, "A");
  EXPECT_TRUE(PumpUntilDocuments(*sink, 1));
  reader->CloseDevice();
}

// The search finds nothing, so the object stays closed and is never made the poll target.
TEST_F(ReaderTest, OpenWithNoReaderReturns109) {
  bus.Unplug(device);
  EXPECT_EQ(reader->OpenDevice(), OPOS_E_NOEXIST);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_NOEXIST);
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
}

TEST_F(ReaderTest, OpenWhoseInterfaceFailsReturns111AndLeavesNothingOpen) {
  // The search found the reader, but its interfaces no longer answer when
  // the open takes them (the last attributes query of the sequence fails),
  // and opening their paths again fails too.
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->CloseDevice();
  const auto queriesBefore = bus.CallCount(sim::Op::kHidD_GetAttributes);
  const auto opensBefore = bus.CallCount(sim::Op::kCreateFile);
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  const auto queriesPerOpen = bus.CallCount(sim::Op::kHidD_GetAttributes) - queriesBefore;
  const auto opensPerOpen = bus.CallCount(sim::Op::kCreateFile) - opensBefore;
  reader->CloseDevice();
  bus.FailCall(sim::Op::kHidD_GetAttributes, queriesPerOpen, platform::kErrorDeviceNotConnected);
  bus.FailCall(sim::Op::kCreateFile, opensPerOpen + 1, platform::kErrorDeviceNotConnected);
  EXPECT_EQ(reader->OpenDevice(), OPOS_E_FAILURE);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_FAILURE);
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
}

// A close is allowed in the closed state and also replaces an earlier 106 with success.
TEST_F(ReaderTest, CloseOnAClosedObjectSucceeds) {
  EXPECT_EQ(reader->CloseDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
  reader->SetAutoDisable(kTrue);  // leaves 106
  EXPECT_EQ(reader->CloseDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
}

// The light mode is a setting of the object that outlives its connection, while the automatic
// disable returns to kFalse with each close and must be set again after the next open.
TEST_F(ReaderTest, LightModeSurvivesACloseAndAutoDisableDoesNot) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->SetVisibleLightMode(kTrue);
  reader->SetAutoDisable(kTrue);
  EXPECT_EQ(reader->GetAutoDisable(), kTrue);
  reader->CloseDevice();
  EXPECT_EQ(reader->GetVisibleLightMode(), kTrue);
  EXPECT_EQ(reader->GetAutoDisable(), kFalse);
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->GetVisibleLightMode(), kTrue);
  // And the next enable sends it.
  reader->SetDeviceEnabled(kTrue);
  EXPECT_EQ(bus.State(device).lightMode, sim::LightMode::kVisible);
  reader->CloseDevice();
}

TEST_F(ReaderTest, SettersStoreTheValueAsGiven) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->SetAutoDisable(5);
  EXPECT_EQ(reader->GetAutoDisable(), 5);
  reader->SetVisibleLightMode(static_cast<OrvaneHID::Boolean>(0x0100));
  EXPECT_EQ(reader->GetVisibleLightMode(), 0x0100);
  EXPECT_EQ(bus.State(device).lightMode, sim::LightMode::kVisible);
  // The enable stores exactly -1 whatever true it was given.
  reader->SetDeviceEnabled(7);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  // A C++ true made into the automation true is that stored value.
  reader->SetDeviceEnabled(OrvaneHID::ToBoolean(true));
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  reader->CloseDevice();
}

// Passes the opposite of each stored value, so that a setter which stored before checking the
// state would be noticed.
TEST_F(ReaderTest, ClosedSettersDropTheirValue) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->SetVisibleLightMode(kTrue);
  reader->CloseDevice();
  reader->SetVisibleLightMode(kFalse);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(reader->GetVisibleLightMode(), kTrue);
  reader->SetAutoDisable(kTrue);
  EXPECT_EQ(reader->GetAutoDisable(), kFalse);
}

TEST_F(ReaderTest, GettersLeaveTheResultCode) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  // The reader is already disabled, so this leaves 106 as a code that the getters below could
  // overwrite.
  reader->SetDeviceEnabled(kFalse);
  ASSERT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  reader->GetVisibleLightMode();
  reader->GetAutoDisable();
  reader->GetState();
  reader->GetLastRead();
  reader->GetDeviceEnabled();
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_ILLEGAL);
  reader->CloseDevice();
}

// Covers three effects: the waiting document is read away, the text not yet fetched is discarded,
// and the object remains the poll target.
TEST_F(ReaderTest, ClearInputDrainsDiscardsAndReArms) {
  OpenAndEnable(reader);
  bus.Scan(device, "FIRST");
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  // A second document that arrives before the poll fetches it is drained.
  bus.Scan(device, "SECOND");
  const std::uint64_t before = clock.NowMs();
  EXPECT_EQ(reader->ClearInput(), OPOS_SUCCESS);
  // The call blocks for at least 200 ms on the test's clock, so clients must expect it to take
  // time.
  EXPECT_GE(clock.NowMs() - before, 200u);
  // FIRST was delivered but never fetched, and the clear empties it too.
  EXPECT_EQ(reader->GetLastRead(), Text());
  EXPECT_TRUE(Polled(reader));
  Pump(500);
  // Had SECOND been left in the queue, the polls during these 500 ms would have delivered it and
  // made the count 2.
  EXPECT_EQ(sink->data.size(), 1u);
  // It does not need the reader enabled.
  reader->SetDeviceEnabled(kFalse);
  EXPECT_EQ(reader->ClearInput(), OPOS_SUCCESS);
  reader->CloseDevice();
}

// The signal depends neither on a document having been read nor on the reader being enabled; being
// open is enough.
TEST_F(ReaderTest, LastReadSuccessSignalsWithoutARead) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  EXPECT_EQ(reader->LastReadSuccess(kTrue), OPOS_SUCCESS);
  EXPECT_EQ(bus.State(device).goodReads, 1);
  EXPECT_EQ(reader->LastReadSuccess(kFalse), OPOS_SUCCESS);
  EXPECT_EQ(bus.State(device).badReads, 1);
  // The total for one good and one bad signal together.
  EXPECT_EQ(bus.State(device).beeps, 4);
  reader->CloseDevice();
}

// The failed enable reports 111 but leaves the object open and polled. Closing it and raising the
// event are left to the next poll, so the client's own call returns before the event arrives.
TEST_F(ReaderTest, EnableOfALostReaderFailsWith111AndTheNextPollCloses) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  bus.Unplug(device);
  reader->SetDeviceEnabled(kTrue);
  EXPECT_EQ(reader->GetResultCode(), OPOS_E_FAILURE);
  EXPECT_EQ(reader->GetDeviceEnabled(), kFalse);
  EXPECT_TRUE(Polled(reader));
  EXPECT_EQ(reader->GetState(), 0);
  // One timer interval is enough for the poll that closes the object. It also resets the result
  // code from 111 to success.
  Pump(40);
  EXPECT_EQ(sink->closed, std::vector<std::int32_t>{OPOS_E_NOEXIST});
  EXPECT_EQ(reader->GetState(), 1);
  EXPECT_EQ(reader->GetResultCode(), OPOS_SUCCESS);
}

}  // namespace
}  // namespace reader_test
