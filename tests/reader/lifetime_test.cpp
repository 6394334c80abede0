// Reference counting, destruction, and how reader objects share a thread's
// connection and poll timer (and do not share them across threads).
#include <gtest/gtest.h>

#include <thread>

#include "tests/reader/reader_fixture.h"

using namespace OrvaneHID;

namespace reader_test {
namespace {

// A client's timer handler that takes longer than its timer's interval.
void SlowClientTimer(std::uintptr_t) {
  platform::Clock& c = platform::CurrentClock();
  c.WaitUntil(c.NowMs() + 50);
}

class LifetimeTest : public ReaderTest {
 protected:
  // Hands the test's references over: afterwards only `weakSink` tells
  // whether the object still lives (the object holds its sinks).
  void ReleaseClient() {
    weakSink = sink;
    sink.reset();
    reader.reset();
  }
  bool Alive() const { return !weakSink.expired(); }
  std::shared_ptr<RecordingSink> Sink() const { return weakSink.lock(); }

  std::weak_ptr<RecordingSink> weakSink;
};

TEST_F(LifetimeTest, ReleasedOpenObjectLivesOnAndIsPolledUntilTheReaderIsLost) {
  OpenAndEnable(reader);
  ReleaseClient();
  ASSERT_TRUE(Alive());
  ASSERT_TRUE(bus.Scan(device, "STILL HERE"));
  Pump(300);
  ASSERT_TRUE(Alive());
  EXPECT_EQ(Sink()->data, std::vector<Text>{L"STILL HERE"});
  bus.Unplug(device);
  Pump(300);
  // The loss shut it down and the poll timer let go of its last reference.
  EXPECT_FALSE(Alive());
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
}

TEST_F(LifetimeTest, ReleasedClosedObjectGoesAtOnce) {
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->CloseDevice();
  ReleaseClient();
  EXPECT_FALSE(Alive());
}

TEST_F(LifetimeTest, LastReferenceDroppedInsideAPoll) {
  OpenAndEnable(reader);
  auto held = reader;  // the sink's own reference
  ReleaseClient();
  auto s = Sink();
  bool aliveAfterRelease = false;
  s->onData = [&](const Text&) {
    held->CloseDevice();
    held.reset();
    // The running poll still holds the object.
    aliveAfterRelease = Alive();
  };
  s.reset();
  ASSERT_TRUE(bus.Scan(device, "LAST"));
  Pump(300);
  EXPECT_TRUE(aliveAfterRelease);
  EXPECT_FALSE(Alive());
  // It was the thread's last object: its connection and timer are gone.
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
  ExpectNotPolledAnyMore(500);
}

TEST_F(LifetimeTest, ReferenceDroppedInsideAPollOfAnOpenObjectKeepsItPolled) {
  OpenAndEnable(reader);
  auto held = reader;
  ReleaseClient();
  Sink()->onData = [&](const Text&) { held.reset(); };
  ASSERT_TRUE(bus.Scan(device, "ONE"));
  Pump(300);
  ASSERT_TRUE(Alive());
  ASSERT_TRUE(bus.Scan(device, "TWO"));
  Pump(300);
  EXPECT_EQ(Sink()->data, (std::vector<Text>{L"ONE", L"TWO"}));
  bus.Unplug(device);
  Pump(300);
  EXPECT_FALSE(Alive());
}

// The object that the poll timer holds is the last one to start polling; an
// object whose connection was closed and reopened through another object is
// held by nothing but its client.
void TakeOverPolling(clsLKM260& taker) {
  taker.CloseDevice();
  ASSERT_EQ(taker.OpenDevice(), OPOS_SUCCESS);
  taker.SetDeviceEnabled(kTrue);
}

TEST_F(LifetimeTest, DestroyingAnOpenObjectClosesTheConnectionWithoutAnEvent) {
  OpenAndEnable(reader);
  auto other = clsLKM260::Create();
  TakeOverPolling(*other);
  ASSERT_TRUE(bus.State(device).enabled);
  ASSERT_EQ(reader->GetState(), 0);
  bool closedEvent = false;
  sink->onClosed = [&](std::int32_t) { closedEvent = true; };
  const std::size_t mark = SentCount();
  ReleaseClient();
  EXPECT_FALSE(Alive());
  EXPECT_FALSE(closedEvent);
  // Disabled, then closed, for every object of the thread.
  EXPECT_EQ(SentSince(mark), std::vector<sim::Bytes>{Report({0x02, 0x00})});
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  // The read event stays while an object of the thread lives.
  EXPECT_EQ(bus.OpenHandles().events, 1u);
  EXPECT_EQ(other->GetState(), 0);
  other->CloseDevice();
}

TEST_F(LifetimeTest, DestructionDispatchesAPendingPoll) {
  auto polled = clsLKM260::Create();
  auto polledSink = Connect(polled);
  OpenAndEnable(polled);
  ASSERT_TRUE(bus.Scan(device, "PENDING"));
  // Time passes with no dispatch: the poll tick is waiting.
  clock.Advance(100);
  ReleaseClient();  // the never-opened object goes, and yields once
  EXPECT_FALSE(Alive());
  EXPECT_EQ(polledSink->data, std::vector<Text>{L"PENDING"});
  polled->CloseDevice();
}

// A released object that only the poll timer holds still holds the thread's
// connection when the reader comes back as a new device. Another object's
// open finds the reader again; the old object's destruction, when it stops
// being polled, must not close the connection that open has just made.
TEST_F(LifetimeTest, OpenAfterAReplugIsNotClosedByTheObjectItTakesOverFrom) {
  auto second = clsLKM260::Create();
  auto secondSink = Connect(second);
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);  // open, disabled
  ReleaseClient();
  ASSERT_TRUE(Alive());
  bus.Unplug(device);
  bus.Replug(device);
  Pump(100);

  EXPECT_EQ(second->OpenDevice(), OPOS_SUCCESS);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(second->GetState(), 0);
  EXPECT_TRUE(Polled(second));
  EXPECT_EQ(bus.OpenHandles().files, 2u);
  second->SetDeviceEnabled(kTrue);
  EXPECT_EQ(second->GetResultCode(), OPOS_SUCCESS);
  EXPECT_EQ(second->GetDeviceEnabled(), kTrue);
  ASSERT_TRUE(bus.Scan(device, "AFTER REPLUG"));
  ASSERT_TRUE(PumpUntilDocuments(*secondSink, 1));
  EXPECT_EQ(secondSink->data, std::vector<Text>{L"AFTER REPLUG"});
  EXPECT_TRUE(secondSink->closed.empty());
  second->CloseDevice();
}

// While a client's timer is slower than its interval, its tick is always
// waiting. Releasing a reader object, from inside an event or outside, still
// returns, and the documents arrive once each.
TEST_F(LifetimeTest, ReleaseReturnsWhileAClientTimerIsAlwaysDue) {
  const std::uintptr_t slow = platform::SetThreadTimer(10, &SlowClientTimer);
  ASSERT_NE(slow, 0u);
  OpenAndEnable(reader);
  auto spare = clsLKM260::Create();
  sink->onData = [&](const Text&) { spare.reset(); };
  ASSERT_TRUE(bus.Scan(device, "ONE"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  EXPECT_FALSE(spare);
  clsLKM260::Create().reset();
  ASSERT_TRUE(bus.Scan(device, "TWO"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 2));
  Pump(300);
  EXPECT_EQ(sink->data, (std::vector<Text>{L"ONE", L"TWO"}));
  platform::KillThreadTimer(slow);
  reader->CloseDevice();
}

TEST_F(LifetimeTest, TwoObjectsOnOneThreadShareOneConnection) {
  auto second = clsLKM260::Create();
  auto secondSink = Connect(second);
  OpenAndEnable(reader);
  // While the first holds the reader open, a search does not find it.
  EXPECT_EQ(second->OpenDevice(), OPOS_E_NOEXIST);
  EXPECT_EQ(second->GetState(), 1);
  EXPECT_TRUE(Polled(reader));
  ASSERT_TRUE(bus.Scan(device, "FOR THE FIRST"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  // A close through any object closes the connection for all; the first
  // object's fields are left as they were.
  EXPECT_EQ(second->CloseDevice(), OPOS_SUCCESS);
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_EQ(reader->GetState(), 0);
  EXPECT_EQ(reader->GetDeviceEnabled(), kTrue);
  std::size_t mark = SentCount();
  EXPECT_EQ(reader->LastReadSuccess(kTrue), OPOS_SUCCESS);
  EXPECT_TRUE(SentSince(mark).empty());
  // Now the second can open; both see the one connection's flags.
  ASSERT_EQ(second->OpenDevice(), OPOS_SUCCESS);
  EXPECT_TRUE(Polled(second));
  second->SetDeviceEnabled(kTrue);
  ASSERT_TRUE(bus.Scan(device, "FOR THE SECOND"));
  ASSERT_TRUE(PumpUntilDocuments(*secondSink, 1));
  EXPECT_EQ(sink->data.size(), 1u);
  // The first object's signal goes out on the second's connection.
  mark = SentCount();
  reader->LastReadSuccess(kTrue);
  EXPECT_EQ(SentSince(mark), std::vector<sim::Bytes>{Report({0x02, 0x81, 0x07})});
  reader->CloseDevice();
  EXPECT_EQ(bus.OpenHandles().files, 0u);
  EXPECT_EQ(second->GetState(), 0);
  second->CloseDevice();
}

// Each object holds one reference to its thread's connection; the last one
// to go closes it (read event included) and leaves the thread with none.
TEST_F(LifetimeTest, EachObjectHoldsItsThreadsConnectionUntilTheLastGoes) {
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 1u);
  auto second = clsLKM260::Create();
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 2u);
  OpenAndEnable(reader);
  ReleaseClient();
  // The poll timer's reference keeps the open object, and so the connection.
  EXPECT_TRUE(Alive());
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 2u);
  second.reset();
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 1u);
  EXPECT_GT(bus.OpenHandles().Total(), 0u);
  bus.Unplug(device);
  Pump(500);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 0u);
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
}

TEST_F(LifetimeTest, ObjectsOnAnotherThreadHaveTheirOwnConnectionAndTimer) {
  OpenAndEnable(reader);
  std::int32_t otherOpen = -1;
  OrvaneHID::Boolean otherSawEnabled = kTrue;
  modTimer::PollTarget* otherSawTarget = reader.get();
  std::size_t otherFilesAfter = 99;
  // The other thread meets the same bus, and the reader already held here.
  // (This thread waits in join meanwhile, so the shared clock is not raced.)
  std::thread other([&] {
    platform::ScopedThreadClock useSameClock(clock);
    platform::ScopedThreadHidPlatform useSameBus(bus);
    otherSawTarget = modTimer::CurrentTarget();
    auto mine = clsLKM260::Create();
    otherSawEnabled = mine->GetDeviceEnabled();
    // Its own search: the reader held open here is not found.
    otherOpen = mine->OpenDevice();
    mine.reset();
    otherFilesAfter = bus.OpenHandles().files;
  });
  other.join();
  EXPECT_EQ(otherSawTarget, nullptr);
  EXPECT_EQ(otherSawEnabled, kFalse);
  EXPECT_EQ(otherOpen, OPOS_E_NOEXIST);
  EXPECT_EQ(otherFilesAfter, 2u);
  // This thread's connection goes on.
  EXPECT_TRUE(Polled(reader));
  ASSERT_TRUE(bus.Scan(device, "STILL MINE"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  reader->CloseDevice();
}

// A last reference released on another thread (a client's mistake): the
// object is not destroyed there, where it took with it this thread's
// connection, which this thread still pointed at. It waits for this thread's
// next object, which destroys it here.
TEST_F(LifetimeTest, LastReferenceReleasedOnAnotherThreadIsDestroyedOnItsOwn) {
  ReleaseClient();
  ASSERT_FALSE(Alive());
  ASSERT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 0u);
  auto left = clsLKM260::Create();
  sink = std::make_shared<RecordingSink>();
  left->Advise(sink);
  ReleaseClient();
  std::thread other([&] { left.reset(); });
  other.join();
  EXPECT_TRUE(Alive()) << "kept for its own thread";
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 1u);
  reader = clsLKM260::Create();
  EXPECT_FALSE(Alive()) << "destroyed by the next object of its thread";
  EXPECT_EQ(OrvaneHID::ThreadConnection::CurrentReferences(), 1u);
  ASSERT_EQ(reader->OpenDevice(), OPOS_SUCCESS);
  reader->CloseDevice();
}

TEST_F(LifetimeTest, ReadersOnTwoThreadsWorkSideBySide) {
  OpenAndEnable(reader);
  std::vector<Text> otherData;
  std::size_t otherHandlesAfter = 99;
  std::thread other([&] {
    platform::VirtualClock otherClock;
    platform::ScopedThreadClock useClock(otherClock);
    sim::SimulatedBus otherBus(otherClock);
    platform::ScopedThreadHidPlatform useBus(otherBus);
    const auto otherDevice = otherBus.AddReader();
    auto mine = clsLKM260::Create();
    auto mySink = std::make_shared<RecordingSink>();
    mine->Advise(mySink);
    if (mine->OpenDevice() == OPOS_SUCCESS) mine->SetDeviceEnabled(kTrue);
    otherBus.Scan(otherDevice, "OTHER THREAD");
    platform::RunMessageLoopUntil([&] { return !mySink->data.empty(); }, 1000);
    otherData = mySink->data;
    // An open object is held by the poll timer; the thread closes it before
    // it ends, or it would outlive the thread.
    mine->CloseDevice();
    mine.reset();
    otherHandlesAfter = otherBus.OpenHandles().Total();
  });
  other.join();
  EXPECT_EQ(otherData, std::vector<Text>{L"OTHER THREAD"});
  EXPECT_EQ(otherHandlesAfter, 0u);
  EXPECT_EQ(bus.State(device).enabled, true);
  ASSERT_TRUE(bus.Scan(device, "THIS THREAD"));
  ASSERT_TRUE(PumpUntilDocuments(*sink, 1));
  EXPECT_EQ(sink->data, std::vector<Text>{L"THIS THREAD"});
  reader->CloseDevice();
}

}  // namespace
}  // namespace reader_test
