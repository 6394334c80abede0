// Opening and closing the reader's two interfaces.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transport_fixture.h"

using namespace OrvaneHID;

namespace transport_test {
namespace {

using modHidAPIs::CloseHIDInterfaces;
using modHidAPIs::FindReader;
using modHidAPIs::GetDeviceReady;
using modHidAPIs::GetReaderEnabled;
using modHidAPIs::OpenHIDInterfaces;

// The single output report expected whenever the interfaces of an enabled reader are closed,
// reopened or discarded.
const Bytes kDisable = B({2, 0, 0, 0, 0, 0, 0, 0});

TEST_F(TransportTest, FreshThreadStateIsAllZero) {
  EXPECT_EQ(GetReaderEnabled(), kFalse);
  EXPECT_EQ(GetDeviceReady(), kFalse);
  EXPECT_EQ(State().mstrReadDevicePath, Text());
  EXPECT_EQ(State().mstrWriteDevicePath, Text());
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhWriteHandle, 0);
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, 0);
}

TEST_F(TransportTest, EachThreadHasItsOwnState) {
  OpenEnabled();
  modHidAPIs::TransportState other;
  std::thread([&] {
    // State() is evaluated on the new thread here, so it yields that thread's own state. It is
    // copied out because the next line discards it, and the join makes the copy ready to be
    // checked below.
    other = State();
    modHidAPIs::DiscardThreadState();
  }).join();
  EXPECT_EQ(other.mhReadHandle, 0);
  EXPECT_EQ(other.mhWriteHandle, 0);
  EXPECT_EQ(other.mblnReaderEnabled, kFalse);
  EXPECT_EQ(other.mstrReadDevicePath, Text());
  // The discard on the other thread has left this thread's flag and handles alone.
  EXPECT_EQ(GetReaderEnabled(), kTrue);
  EXPECT_NE(State().mhReadHandle, 0);
}

// A holder takes over the open connection the thread already has; its end
// closes the interfaces and the read event and leaves the thread with none.
TEST_F(TransportTest, HolderTakesOverTheThreadsStateAndEndsIt) {
  OpenEnabled();
  // A copy, so it can still be compared after the holder has taken the state over.
  const Text path = State().mstrReadDevicePath;
  {
    modHidAPIs::ThreadTransport holder;
    EXPECT_EQ(State().mstrReadDevicePath, path);
    EXPECT_EQ(GetReaderEnabled(), kTrue);
    EXPECT_EQ(modHidAPIs::ReadData(0), Text());
    EXPECT_GT(bus_.OpenHandles().Total(), 0u);
  }
  EXPECT_EQ(bus_.OpenHandles().Total(), 0u);
  EXPECT_EQ(State().mstrReadDevicePath, Text());
  EXPECT_EQ(State().mhReadHandle, 0);
}

// The read event is made only when both interfaces have opened, so an open that fails for want of
// paths leaves nothing behind to release.
TEST_F(TransportTest, OpenWithoutPathsOpensNothingAndCreatesNoEvent) {
  EXPECT_EQ(OpenHIDInterfaces(), kFalse);
  EXPECT_TRUE(bus_.Opens().empty());
  EXPECT_TRUE(bus_.EventCreations().empty());
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhWriteHandle, 0);
}

TEST_F(TransportTest, OpensReadOverlappedSharedAndWriteSynchronousSharingReadOnly) {
  // The search opens each interface as it is kept, and the open adopts them.
  ASSERT_EQ(FindReader(), kTrue);
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);

  std::vector<sim::OpenRecord> opens;
  for (const sim::OpenRecord& o : bus_.Opens())
    if (o.access != 0) opens.push_back(o);
  ASSERT_EQ(opens.size(), 2u);
  const sim::OpenRecord& read = opens[0];
  const sim::OpenRecord& write = opens[1];
  EXPECT_EQ(read.path, reader_.ReadPath());
  EXPECT_EQ(read.access, platform::kGenericRead | platform::kGenericWrite);
  EXPECT_EQ(read.share, platform::kFileShareRead | platform::kFileShareWrite);
  EXPECT_EQ(read.flags, platform::kFileFlagOverlapped | platform::kFileAttributeSystem);
  EXPECT_EQ(write.path, reader_.WritePath());
  EXPECT_EQ(write.access, platform::kGenericRead | platform::kGenericWrite);
  EXPECT_EQ(write.share, platform::kFileShareRead);
  EXPECT_EQ(write.flags, platform::kFileAttributeSystem);
  for (const auto* o : {&read, &write}) {
    EXPECT_EQ(o->disposition, platform::kOpenExisting);
    ASSERT_TRUE(o->hadSecurity);
    EXPECT_EQ(o->security.bInheritHandle, -1);
  }
  EXPECT_EQ(State().mhReadHandle, read.result);
  EXPECT_EQ(State().mhWriteHandle, write.result);

  // The read event: manual reset, not signalled, private to this state.
  const auto events = bus_.EventCreations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].manualReset);
  EXPECT_FALSE(events[0].initialState);
  EXPECT_FALSE(events[0].named);
  ASSERT_TRUE(events[0].hadSecurity);
  EXPECT_EQ(events[0].security.nLength, sizeof(platform::SecurityAttributes));
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, events[0].result);

  // The open sends the reader nothing and leaves both flags clear.
  EXPECT_TRUE(reader_.OutputReports().empty());
  EXPECT_EQ(GetDeviceReady(), kFalse);
  EXPECT_EQ(GetReaderEnabled(), kFalse);
  EXPECT_EQ(bus_.OpenHandles().files, 2u);
  EXPECT_EQ(bus_.OpenHandles().events, 1u);
}

TEST_F(TransportTest, OpenFailsWhenTheWriteInterfaceIsHeldElsewhere) {
  // Found, opened and closed: the paths stay, and the next open opens them.
  ASSERT_EQ(FindReader(), kTrue);
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  CloseHIDInterfaces();
  // Another holder opened the write interface without sharing it for writing.
  const platform::Handle holder = bus_.CreateFileA(
      reader_.WritePath().c_str(), platform::kGenericRead | platform::kGenericWrite,
      platform::kFileShareRead, nullptr, platform::kOpenExisting, 0);
  ASSERT_GT(holder, 0);

  EXPECT_EQ(OpenHIDInterfaces(), kFalse);
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhWriteHandle, 0);
  // The read interface did open and was closed again.
  EXPECT_EQ(bus_.OpenHandles().files, 1u);
  EXPECT_TRUE(bus_.CloseHandle(holder));
}

TEST_F(TransportTest, OpenFailsOnceTheReaderIsUnpluggedAfterDiscovery) {
  ASSERT_EQ(FindReader(), kTrue);
  reader_.Unplug();
  EXPECT_EQ(OpenHIDInterfaces(), kFalse);
  EXPECT_EQ(bus_.OpenHandles().files, 0u);
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhFoundReadHandle, 0);
}

TEST_F(TransportTest, ReopenWhileEnabledDisablesThroughTheOldInterfaceFirst) {
  OpenEnabled();
  const platform::Handle oldRead = State().mhReadHandle;
  const platform::Handle oldWrite = State().mhWriteHandle;

  // The old interfaces have to be closed before the new ones are opened: the old write handle
  // shares for reading only and would make the second open of that path fail.
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(reader_.OutputReports(), std::vector<Bytes>{kDisable});
  EXPECT_EQ(GetReaderEnabled(), kFalse);
  EXPECT_FALSE(reader_.Lights().enabled);
  // This relies on the bus giving out new handle numbers instead of using closed ones again.
  EXPECT_NE(State().mhReadHandle, oldRead);
  EXPECT_NE(State().mhWriteHandle, oldWrite);
  EXPECT_EQ(bus_.OpenHandles().files, 2u);
}

TEST_F(TransportTest, ReadEventOutlivesCloseAndIsReusedByTheNextOpen) {
  Open();
  const platform::Handle event = State().mudtReadOverlapped.hEvent;
  ASSERT_NE(event, 0);
  CloseHIDInterfaces();
  // Closing keeps the event in the state, and only discarding the state releases it. The next open
  // finds it there and creates no second one, so the count of creations stays at 1.
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, event);
  EXPECT_EQ(bus_.OpenHandles().files, 0u);
  EXPECT_EQ(bus_.OpenHandles().events, 1u);

  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, event);
  EXPECT_EQ(bus_.EventCreations().size(), 1u);
  // And reads go through it.
  ASSERT_TRUE(reader_.Scan("x", Bare()));
  EXPECT_EQ(modHidAPIs::ReadData(100), Text(L"x"));
}

// Handles of 0 mean nothing is open, so closing may be repeated or come before any open.
TEST_F(TransportTest, CloseWithNothingOpenMakesNoPlatformCall) {
  CloseHIDInterfaces();
  CloseHIDInterfaces();
  EXPECT_EQ(bus_.CallCount(sim::Op::kCloseHandle), 0u);
  EXPECT_EQ(bus_.CallCount(sim::Op::kWriteFile), 0u);
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(GetDeviceReady(), kFalse);
}

TEST_F(TransportTest, CloseWhileEnabledWritesOneDisableReportBeforeClosing) {
  OpenEnabled();
  // The search closed its probe handles through the same call, so only the difference from here on
  // is checked.
  const std::uint64_t closesBefore = bus_.CallCount(sim::Op::kCloseHandle);
  CloseHIDInterfaces();
  // Written through the still-open write interface: the bus refuses writes
  // on closed handles.
  EXPECT_EQ(reader_.OutputReports(), std::vector<Bytes>{kDisable});
  EXPECT_EQ(GetReaderEnabled(), kFalse);
  // The write event of the report, then the two interfaces.
  EXPECT_EQ(bus_.CallCount(sim::Op::kCloseHandle) - closesBefore, 3u);
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhWriteHandle, 0);

  // A second close does nothing further.
  CloseHIDInterfaces();
  // The first close cleared the enabled flag and both handles, so the second has neither a report
  // to send nor a handle to release.
  EXPECT_EQ(reader_.OutputReports().size(), 1u);
  EXPECT_EQ(bus_.CallCount(sim::Op::kCloseHandle) - closesBefore, 3u);
}

// Nothing has been opened here, yet SetReaderEnabled still sets the flag. A close clears it only
// along with the disable report, which needs a write handle.
TEST_F(TransportTest, CloseWithFlagSetButNoWriteHandleWritesNothingAndKeepsTheFlag) {
  modHidAPIs::SetReaderEnabled(kTrue);
  CloseHIDInterfaces();
  EXPECT_EQ(GetReaderEnabled(), kTrue);
  EXPECT_TRUE(reader_.OutputReports().empty());
}

TEST_F(TransportTest, CloseClearsTheReadyFlag) {
  OpenEnabled();
  // Nothing is sent, so the read times out with the reader attached, and that alone sets the ready
  // flag.
  modHidAPIs::ReadData(100);
  ASSERT_EQ(GetDeviceReady(), kTrue);
  CloseHIDInterfaces();
  EXPECT_EQ(GetDeviceReady(), kFalse);
}

TEST_F(TransportTest, CloseOfAnUnpluggedReaderStillReleasesBothHandles) {
  OpenEnabled();
  reader_.Unplug();
  CloseHIDInterfaces();
  EXPECT_TRUE(reader_.OutputReports().empty());
  // The disable report could not be delivered, but the flag is cleared all the same, unlike in a
  // close that has no write handle.
  EXPECT_EQ(GetReaderEnabled(), kFalse);
  EXPECT_EQ(bus_.OpenHandles().files, 0u);
}

// A discard does all that a close does, the disable report included, and also releases the read
// event that a close keeps.
TEST_F(TransportTest, DiscardingTheStateReleasesTheReadEventAndStartsFromZero) {
  OpenEnabled();
  modHidAPIs::DiscardThreadState();
  EXPECT_EQ(bus_.OpenHandles().Total(), 0u);
  EXPECT_EQ(reader_.OutputReports(), std::vector<Bytes>{kDisable});
  EXPECT_EQ(State().mstrReadDevicePath, Text());
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, 0);
}

}  // namespace
}  // namespace transport_test
