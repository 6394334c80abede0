// Platform calls that fail, and transport states on several threads.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "transport_fixture.h"

using namespace OrvaneHID;

namespace transport_test {
namespace {

using modHidAPIs::CloseHIDInterfaces;
using modHidAPIs::FindReader;
using modHidAPIs::GetDeviceReady;
using modHidAPIs::OpenHIDInterfaces;
using modHidAPIs::ReadData;

bool BothOpenOrBothZero() {
  const auto& s = modHidAPIs::ThreadState();
  const auto open = [](platform::Handle h) { return h != 0 && h != platform::kInvalidHandle; };
  return (open(s.mhReadHandle) && open(s.mhWriteHandle)) ||
         (s.mhReadHandle == 0 && s.mhWriteHandle == 0);
}

// A whole session: find, open, enable, read a document, answer it, close.
void Session(sim::SimulatedReader& reader) {
  FindReader();
  OpenHIDInterfaces();
  EXPECT_TRUE(BothOpenOrBothZero());
  modHidAPIs::SetReaderEnabled(kTrue);
  modHidAPIs::SetLightMode(kFalse);
  reader.Scan("DOC-1");
  ReadData(100);
  modHidAPIs::SignalReadResult(kTrue);
  reader.Bus().ArriveOnNextCancel(reader.Id(), TextReport("late"));
  ReadData(100);
  CloseHIDInterfaces();
  EXPECT_TRUE(BothOpenOrBothZero());
  EXPECT_EQ(modHidAPIs::ThreadState().mhReadHandle, 0);
}

const sim::Op kOps[] = {
    sim::Op::kSetupDiGetClassDevs,
    sim::Op::kSetupDiEnumDeviceInterfaces,
    sim::Op::kSetupDiGetDeviceInterfaceDetail,
    sim::Op::kSetupDiDestroyDeviceInfoList,
    sim::Op::kHidD_GetAttributes,
    sim::Op::kCreateFile,
    sim::Op::kCloseHandle,
    sim::Op::kCreateEvent,
    sim::Op::kResetEvent,
    sim::Op::kReadFile,
    sim::Op::kWriteFile,
    sim::Op::kWaitForSingleObject,
    sim::Op::kGetOverlappedResult,
    sim::Op::kCancelIo,
    sim::Op::kFormatMessage,
};

class EveryCallFails : public ::testing::TestWithParam<sim::Op> {};

// Fails each call of one operation in turn, with errors the system gives:
// the transport survives every one, hangs nowhere, and once its state is
// discarded nothing it opened is left open.
TEST_P(EveryCallFails, SessionSurvivesAndLeavesNothingOpen) {
  const sim::Op op = GetParam();
  std::uint64_t calls = 0;
  {
    platform::VirtualClock clock;
    sim::SimulatedReader reader(clock);
    sim::ScopedSimulation use(reader.Bus());
    Session(reader);
    modHidAPIs::DiscardThreadState();
    calls = reader.Bus().CallCount(op);
  }
  for (std::uint32_t error : {platform::kErrorGenFailure, platform::kErrorDeviceNotConnected,
                              platform::kErrorInvalidHandle}) {
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " error " + std::to_string(error));
      platform::VirtualClock clock;
      sim::SimulatedReader reader(clock);
      sim::ScopedSimulation use(reader.Bus());
      reader.Bus().FailCall(op, n, error);
      Session(reader);
      // Nothing that a failed close leaked can be counted against the
      // transport; a failed CloseHandle leaves its handle open by definition.
      modHidAPIs::DiscardThreadState();
      EXPECT_EQ(reader.Bus().EndlessWaits(), 0u);
      const sim::HandleCounts open = reader.Bus().OpenHandles();
      if (op != sim::Op::kCloseHandle && op != sim::Op::kSetupDiDestroyDeviceInfoList) {
        EXPECT_EQ(open.Total(), 0u);
      } else {
        EXPECT_LE(open.Total(), 1u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, EveryCallFails, ::testing::ValuesIn(kOps),
                         [](const auto& info) { return std::string(sim::OpName(info.param)); });

TEST_F(TransportTest, FailedReadOpenLeavesBothHandlesZero) {
  ASSERT_EQ(FindReader(), kTrue);
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  CloseHIDInterfaces();
  const std::size_t before = bus_.Opens().size();
  bus_.FailCall(sim::Op::kCreateFile, 1, platform::kErrorAccessDenied);
  EXPECT_EQ(OpenHIDInterfaces(), kFalse);
  EXPECT_EQ(State().mhReadHandle, 0);
  EXPECT_EQ(State().mhWriteHandle, 0);
  EXPECT_EQ(bus_.OpenHandles().files, 0u);
  // Both opens were made.
  EXPECT_EQ(bus_.Opens().size(), before + 2);
}

TEST_F(TransportTest, ProbeWhoseAttributesFailDoesNotCount) {
  bus_.FailCall(sim::Op::kHidD_GetAttributes, 2, platform::kErrorGenFailure);
  EXPECT_EQ(FindReader(), kFalse);
  EXPECT_EQ(State().mstrReadDevicePath, platform::AnsiToWide(reader_.ReadPath()));
  EXPECT_EQ(State().mstrWriteDevicePath, Text());
}

TEST_F(TransportTest, NoDeviceSetEndsTheSearch) {
  bus_.FailCall(sim::Op::kSetupDiGetClassDevs, 1, platform::kErrorNotEnoughMemory);
  EXPECT_EQ(FindReader(), kFalse);
  EXPECT_EQ(bus_.CallCount(sim::Op::kSetupDiEnumDeviceInterfaces), 1u);
  EXPECT_EQ(bus_.CallCount(sim::Op::kSetupDiDestroyDeviceInfoList), 0u);
}

TEST_F(TransportTest, MissingReadEventIsCreatedByTheNextOpen) {
  ASSERT_EQ(FindReader(), kTrue);
  bus_.FailCall(sim::Op::kCreateEvent, 1, platform::kErrorNotEnoughMemory);
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(State().mudtReadOverlapped.hEvent, 0);
  EXPECT_EQ(ReadData(100), Text());  // no event to wait on: nothing, but no hang

  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  EXPECT_NE(State().mudtReadOverlapped.hEvent, 0);
  bus_.SendInput(reader_.Id(), TextReport("ok"), 5);
  EXPECT_EQ(ReadData(100), Text(L"ok"));
}

// A read whose cancel failed stays outstanding on the state's one record and
// buffer. The report that completes it, whether it comes between the calls or
// during the next one, is read by the next call, and so is the report after it.
TEST_F(TransportTest, ReadLeftPendingByAFailedCancelDoesNotStopLaterReads) {
  Open();
  for (const std::uint32_t firstDelay : {0u, 10u}) {
    SCOPED_TRACE(firstDelay);
    bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
    EXPECT_EQ(ReadData(100), Text());
    EXPECT_EQ(bus_.EndlessWaits(), 0u);
    const std::uint64_t before = bus_.ReportsRead(reader_.Id());
    bus_.SendInput(reader_.Id(), TextReport("n"), firstDelay);
    bus_.SendInput(reader_.Id(), TextReport("m"), 20);
    EXPECT_EQ(ReadData(100), Text(L"nm"));
    EXPECT_EQ(bus_.ReportsRead(reader_.Id()), before + 2);
    EXPECT_EQ(GetDeviceReady(), kTrue);
  }
}

// The cancel fails again in the call that waits for the read left outstanding:
// the read stays the state's, and the call after takes its report.
TEST_F(TransportTest, ReadLeftPendingThroughTwoFailedCancelsKeepsItsReport) {
  Open();
  bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
  bus_.FailCall(sim::Op::kCancelIo, 2, platform::kErrorInvalidHandle);
  EXPECT_EQ(ReadData(100), Text());
  EXPECT_EQ(ReadData(100), Text());
  bus_.SendInput(reader_.Id(), TextReport("w"));
  bus_.SendInput(reader_.Id(), TextReport("v"), 20);
  EXPECT_EQ(ReadData(100), Text(L"wv"));
  EXPECT_EQ(GetDeviceReady(), kTrue);
}

// A read left outstanding is still waited for by a call whose wait is 0.
TEST_F(TransportTest, ReadLeftPendingIsReadByACallThatDoesNotWait) {
  Open();
  bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
  EXPECT_EQ(ReadData(100), Text());
  bus_.SendInput(reader_.Id(), TextReport("z"));
  EXPECT_EQ(ReadData(-5), Text(L"z"));
}

// Closing the interfaces with a read outstanding settles it; the reopened
// interfaces read as usual.
TEST_F(TransportTest, ReadLeftPendingAtACloseDoesNotDisturbTheNextOpen) {
  Open();
  bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
  EXPECT_EQ(ReadData(100), Text());
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  bus_.SendInput(reader_.Id(), TextReport("a"), 10);
  bus_.SendInput(reader_.Id(), TextReport("b"), 30);
  EXPECT_EQ(ReadData(100), Text(L"ab"));
}

// A read left outstanding by a failed cancel whose handle's close cancels it
// only after the close has stopped waiting: the read keeps its record, buffer
// and event for good, and the reopened interfaces read through fresh ones at
// once, not only once the old read has ended.
TEST_F(TransportTest, ReadStuckPastItsCloseDoesNotHoldUpTheReopenedInterfaces) {
  Open();
  bus_.CancelLateOnClose(reader_.Id(), 5000);
  bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
  EXPECT_EQ(ReadData(100), Text());
  const std::uintptr_t stuckEvent = bus_.EventObject(State().mudtReadOverlapped.hEvent);
  ASSERT_EQ(OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(bus_.ReadsLeftByClose(), 1u);
  EXPECT_NE(bus_.EventObject(State().mudtReadOverlapped.hEvent), stuckEvent);
  bus_.SendInput(reader_.Id(), TextReport("y"), 10);
  EXPECT_EQ(ReadData(100), Text(L"y"));
  EXPECT_EQ(GetDeviceReady(), kTrue);

  // The late cancel completes into the kept record; the new one reads on.
  clock_.Advance(5000);
  bus_.SendInput(reader_.Id(), TextReport("z"));
  EXPECT_EQ(bus_.ReadsLeftByClose(), 0u);
  EXPECT_EQ(ReadData(100), Text(L"z"));
  bus_.CancelLateOnClose(reader_.Id(), 0);
}

// The thread's state is discarded while a read is outstanding, and closing the
// read handle cancels that read only later, as the system does. The record and
// buffer the read would complete into are not freed before it completes: the
// discard waits for a cancel that comes soon, and keeps them for good when
// none comes within its wait. A state created afterwards reads as usual.
TEST_F(TransportTest, DiscardedStateOutlivesTheReadItLeftOutstanding) {
  for (const std::uint32_t cancelAfter : {30u, 5000u}) {
    SCOPED_TRACE(cancelAfter);
    Open();
    bus_.CancelLateOnClose(reader_.Id(), cancelAfter);
    bus_.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
    EXPECT_EQ(ReadData(100), Text());
    modHidAPIs::DiscardThreadState();
    if (cancelAfter < 500) {
      EXPECT_EQ(bus_.ReadsLeftByClose(), 0u);
    }
    clock_.Advance(cancelAfter);
    bus_.SendInput(reader_.Id(), TextReport("x"));  // lets the late cancel land
    EXPECT_EQ(bus_.ReadsLeftByClose(), 0u);
    bus_.CancelLateOnClose(reader_.Id(), 0);

    Open();
    bus_.SendInput(reader_.Id(), TextReport("y"), 10);
    EXPECT_EQ(ReadData(100), Text(L"y"));
    modHidAPIs::DiscardThreadState();
  }
}

// Two transport states on two threads, each with its reader, on one bus:
// their read events are separate, so one thread's reads neither wake nor
// reset the other's.
TEST(TwoThreads, ReadsOfOneStateDoNotDisturbTheOther) {
  platform::VirtualClock clock;
  sim::SimulatedBus bus(clock);
  const sim::ReaderId first = bus.AddReader();
  const sim::ReaderId second = bus.AddReader();

  std::promise<void> firstOpen;
  auto run = [&](sim::ReaderId id, const std::string& doc, std::shared_future<void> wait,
                 std::promise<void>* opened, std::vector<Text>* texts, std::uintptr_t* event) {
    sim::ScopedSimulation use(bus);
    if (wait.valid()) wait.wait();
    auto& s = modHidAPIs::ThreadState();
    s.mudtSecurity = {sizeof(platform::SecurityAttributes), nullptr, -1};
    s.mstrReadDevicePath = platform::AnsiToWide(bus.ReadPath(id));
    s.mstrWriteDevicePath = platform::AnsiToWide(bus.WritePath(id));
    const bool ok = OpenHIDInterfaces() != 0;
    *event = bus.EventObject(s.mudtReadOverlapped.hEvent);
    if (opened) opened->set_value();
    if (ok) {
      modHidAPIs::SetReaderEnabled(kTrue);
      for (int i = 0; i < 20; ++i) {
        sim::ScanOptions o;
        o.firstDelayMs = 10 + static_cast<std::uint32_t>(i % 3) * 7;
        bus.Scan(id, doc + std::to_string(i), o);
        texts->push_back(ReadData(40));
      }
    }
    modHidAPIs::DiscardThreadState();
  };

  std::vector<Text> a, b;
  std::uintptr_t eventA = 0, eventB = 0;
  std::shared_future<void> afterFirst = firstOpen.get_future().share();
  std::thread ta(run, first, "A", std::shared_future<void>(), &firstOpen, &a, &eventA);
  std::thread tb(run, second, "B", afterFirst, nullptr, &b, &eventB);
  ta.join();
  tb.join();

  ASSERT_EQ(a.size(), 20u);
  ASSERT_EQ(b.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a[i],
              L"\x1c\x02"
              L"A" +
                  std::to_wstring(i) + L"\x03\x1d");
    EXPECT_EQ(b[i],
              L"\x1c\x02"
              L"B" +
                  std::to_wstring(i) + L"\x03\x1d");
  }
  EXPECT_NE(eventA, 0u);
  EXPECT_NE(eventA, eventB);
  EXPECT_EQ(bus.EndlessWaits(), 0u);
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
  for (const sim::EventRecord& e : bus.EventCreations()) EXPECT_FALSE(e.named) << e.name;
}

}  // namespace
}  // namespace transport_test
