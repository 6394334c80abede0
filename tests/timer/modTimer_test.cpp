// The poll timer against a fake target, on a virtual clock.
#include "timer/modTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"

using namespace OrvaneHID;

namespace {

// A reference-counted poll target that records its polls. It deletes itself
// when its last reference goes and then reports that through `destroyed`.
class FakeTarget final : public modTimer::PollTarget {
 public:
  explicit FakeTarget(platform::Clock& clock, bool* destroyed = nullptr)
      : clock_(clock), destroyed_(destroyed) {}

  void PollDevice() override {
    pollStarts.push_back(clock_.NowMs());
    refsDuringPoll.push_back(refs);
    if (onPoll) onPoll(*this);
  }
  void AddRefPollTarget() override { ++refs; }
  void ReleasePollTarget() override {
    if (--refs == 0) {
      if (onDestroy) onDestroy();
      if (destroyed_) *destroyed_ = true;
      delete this;
    }
  }

  // What the reader's poll cycle does: stop, read (which takes time), re-arm.
  void PollLikeTheReader(std::uint64_t readMs) {
    onPoll = [readMs](FakeTarget& self) {
      modTimer::StopPolling();
      self.clock_.WaitUntil(self.clock_.NowMs() + readMs);
      modTimer::StartPolling(&self, 40);
    };
  }

  int refs = 1;  // the creator's
  std::vector<std::uint64_t> pollStarts;
  std::vector<int> refsDuringPoll;
  std::function<void(FakeTarget&)> onPoll;
  std::function<void()> onDestroy;

 private:
  platform::Clock& clock_;
  bool* destroyed_;
};

class PollTimerTest : public ::testing::Test {
 protected:
  ~PollTimerTest() override {
    modTimer::DiscardThreadState();
    for (FakeTarget* t : owned) t->ReleasePollTarget();
  }
  FakeTarget* NewTarget(bool* destroyed = nullptr) {
    auto* t = new FakeTarget(clock, destroyed);
    owned.push_back(t);
    return t;
  }
  // Hands the creator's reference of a target back before the test ends.
  void ReleaseOwned(FakeTarget* t) {
    owned.erase(std::find(owned.begin(), owned.end(), t));
    t->ReleasePollTarget();
  }

  platform::VirtualClock clock;
  platform::ScopedThreadClock useClock{clock};
  std::vector<FakeTarget*> owned;
};

TEST_F(PollTimerTest, StartPollingArmsOneTimerAndHoldsTheTarget) {
  FakeTarget* t = NewTarget();
  modTimer::StartPolling(t, 40);
  EXPECT_EQ(modTimer::CurrentTarget(), t);
  EXPECT_EQ(modTimer::CurrentInterval(), 40);
  EXPECT_NE(modTimer::CurrentTimerId(), 0u);
  EXPECT_EQ(t->refs, 2);
  platform::RunMessageLoopFor(39);
  EXPECT_TRUE(t->pollStarts.empty());
  platform::RunMessageLoopFor(1);
  EXPECT_EQ(t->pollStarts, std::vector<std::uint64_t>{40});
}

TEST_F(PollTimerTest, SecondStartPollingReplacesTimerAndTarget) {
  FakeTarget* first = NewTarget();
  FakeTarget* second = NewTarget();
  modTimer::StartPolling(first, 40);
  const auto firstTimer = modTimer::CurrentTimerId();
  modTimer::StartPolling(second, 40);
  EXPECT_NE(modTimer::CurrentTimerId(), firstTimer);
  EXPECT_EQ(first->refs, 1);
  EXPECT_EQ(second->refs, 2);
  // Only one timer is armed: one tick, for the second target.
  platform::RunMessageLoopFor(40);
  EXPECT_TRUE(first->pollStarts.empty());
  EXPECT_EQ(second->pollStarts.size(), 1u);
}

// A holder takes over the timer the thread already has, armed as it is, and
// its end kills that timer before it lets go of the target.
TEST_F(PollTimerTest, HolderTakesOverTheThreadsTimerAndEndsIt) {
  FakeTarget* t = NewTarget();
  modTimer::StartPolling(t, 40);
  std::uintptr_t armed = 0;
  {
    modTimer::ThreadTimer holder;
    EXPECT_EQ(holder.mobjPollTarget, t);
    EXPECT_EQ(modTimer::CurrentTarget(), t);
    EXPECT_EQ(t->refs, 2);
    platform::RunMessageLoopFor(40);
    EXPECT_EQ(t->pollStarts, std::vector<std::uint64_t>{40});
    armed = modTimer::CurrentTimerId();
    EXPECT_NE(armed, 0u);
  }
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
  EXPECT_FALSE(platform::KillThreadTimer(armed)) << "the system timer was left armed";
  EXPECT_EQ(t->refs, 1);
  platform::RunMessageLoopFor(200);
  EXPECT_EQ(t->pollStarts.size(), 1u);
}

TEST_F(PollTimerTest, StopPollingWhenIdleChangesNothing) {
  modTimer::StopPolling();
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
  FakeTarget* t = NewTarget();
  modTimer::StartPolling(t, 40);
  modTimer::StopPolling();
  modTimer::StopPolling();
  EXPECT_EQ(t->refs, 1);
  platform::RunMessageLoopFor(200);
  EXPECT_TRUE(t->pollStarts.empty());
}

TEST_F(PollTimerTest, EachPollStartsOneIntervalAfterThePreviousEnded) {
  FakeTarget* t = NewTarget();
  t->PollLikeTheReader(100);
  modTimer::StartPolling(t, 40);
  platform::RunMessageLoopFor(600);
  EXPECT_EQ(t->pollStarts, (std::vector<std::uint64_t>{40, 180, 320, 460, 600}));
  // After every poll exactly one timer is armed and the target is set; the
  // poll itself runs with the module's reference dropped and its own held.
  EXPECT_EQ(modTimer::CurrentTarget(), t);
  EXPECT_NE(modTimer::CurrentTimerId(), 0u);
  for (int r : t->refsDuringPoll) EXPECT_EQ(r, 3);
}

TEST_F(PollTimerTest, PollThatStopsPollingGetsOneEmptyTickThenIdle) {
  FakeTarget* t = NewTarget();
  t->onPoll = [](FakeTarget&) { modTimer::StopPolling(); };
  modTimer::StartPolling(t, 40);
  platform::RunMessageLoopFor(40);
  EXPECT_EQ(t->pollStarts.size(), 1u);
  // Ending: a timer is armed but there is no target.
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
  EXPECT_NE(modTimer::CurrentTimerId(), 0u);
  EXPECT_EQ(t->refs, 1);
  platform::RunMessageLoopFor(40);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
  platform::RunMessageLoopFor(500);
  EXPECT_EQ(t->pollStarts.size(), 1u);
}

TEST_F(PollTimerTest, TickWithNoTargetPollsNothingAndArmsNothing) {
  modTimer::PollTimerProc(0);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
}

TEST_F(PollTimerTest, PollThatThrowsIsStillReArmed) {
  FakeTarget* t = NewTarget();
  t->onPoll = [](FakeTarget&) { throw 1; };
  modTimer::StartPolling(t, 40);
  platform::RunMessageLoopFor(120);
  EXPECT_EQ(t->pollStarts.size(), 3u);
}

TEST_F(PollTimerTest, ReleasedTargetStaysAliveAndPolledUntilPollingStops) {
  bool destroyed = false;
  FakeTarget* t = NewTarget(&destroyed);
  t->PollLikeTheReader(100);
  modTimer::StartPolling(t, 40);
  ReleaseOwned(t);
  platform::RunMessageLoopFor(400);
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(t->pollStarts.size(), 3u);
  // The poll drops the module's reference at its start, but the target lives
  // through the poll and goes only when the tick lets go of it.
  t->onPoll = [&destroyed](FakeTarget&) {
    modTimer::StopPolling();
    EXPECT_FALSE(destroyed);
  };
  platform::RunMessageLoopFor(200);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
}

TEST_F(PollTimerTest, LastReferenceDroppedInAPollMayDiscardTheState) {
  bool destroyed = false;
  FakeTarget* t = NewTarget(&destroyed);
  t->onPoll = [](FakeTarget&) { modTimer::StopPolling(); };
  // As the last reader object of a thread does when it goes.
  t->onDestroy = [] { modTimer::DiscardThreadState(); };
  modTimer::StartPolling(t, 40);
  ReleaseOwned(t);
  platform::RunMessageLoopFor(40);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
  platform::RunMessageLoopFor(200);
}

TEST_F(PollTimerTest, ThreadsHaveTheirOwnTargetAndTimer) {
  FakeTarget* mine = NewTarget();
  modTimer::StartPolling(mine, 40);
  std::size_t otherPolls = 0;
  std::thread other([&] {
    platform::VirtualClock otherClock;
    platform::ScopedThreadClock use(otherClock);
    EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
    auto* theirs = new FakeTarget(otherClock);
    modTimer::StartPolling(theirs, 40);
    platform::RunMessageLoopFor(40);
    otherPolls = theirs->pollStarts.size();
    modTimer::DiscardThreadState();
    theirs->ReleasePollTarget();
  });
  other.join();
  EXPECT_EQ(otherPolls, 1u);
  EXPECT_EQ(modTimer::CurrentTarget(), mine);
  EXPECT_TRUE(mine->pollStarts.empty());
  platform::RunMessageLoopFor(40);
  EXPECT_EQ(mine->pollStarts.size(), 1u);
}

}  // namespace
