// The Linux thread timers and message loop, on a virtual clock.
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"

using namespace OrvaneHID;

namespace {

struct Tick {
  std::uintptr_t id;
  std::uint64_t atMs;
};

// What the callbacks saw and what they are to do; per thread, like the timers.
thread_local std::vector<Tick>* t_ticks = nullptr;
thread_local platform::Clock* t_testClock = nullptr;
thread_local std::uintptr_t t_killFromCallback = 0;
thread_local std::uintptr_t t_armedFromCallback = 0;

void Record(std::uintptr_t id) {
  if (t_ticks) t_ticks->push_back({id, t_testClock->NowMs()});
}

void KillOther(std::uintptr_t id) {
  Record(id);
  if (t_killFromCallback) platform::KillThreadTimer(t_killFromCallback);
}

void ArmAnother(std::uintptr_t id) {
  Record(id);
  platform::KillThreadTimer(id);
  t_armedFromCallback = platform::SetThreadTimer(10, &Record);
}

// A handler slower than its timer's interval: its timer is due again when it
// returns.
void Slow(std::uintptr_t id) {
  Record(id);
  t_testClock->WaitUntil(t_testClock->NowMs() + 50);
}

// A handler that keeps posting to itself: each tick arms the next, at the
// shortest interval, after taking longer than that.
void SelfPosting(std::uintptr_t id) {
  Record(id);
  platform::KillThreadTimer(id);
  t_testClock->WaitUntil(t_testClock->NowMs() + 20);
  t_armedFromCallback = platform::SetThreadTimer(0, &SelfPosting);
}

// A handler that arms its own next tick, then releases an object: the
// release drains the reader, which takes longer than the interval, and then
// dispatches what waits. It stops arming after t_postsLeft ticks.
thread_local int t_postsLeft = 0;
thread_local int t_depth = 0;
thread_local int t_deepest = 0;

void PostsThenReleases(std::uintptr_t id) {
  Record(id);
  t_deepest = std::max(t_deepest, ++t_depth);
  platform::KillThreadTimer(id);
  if (t_postsLeft > 0) {
    --t_postsLeft;
    t_armedFromCallback = platform::SetThreadTimer(10, &PostsThenReleases);
  }
  t_testClock->WaitUntil(t_testClock->NowMs() + 20);
  platform::DispatchPendingMessages();
  --t_depth;
}

class MessageLoopTest : public ::testing::Test {
 protected:
  MessageLoopTest() {
    t_ticks = &ticks;
    t_testClock = &clock;
  }
  ~MessageLoopTest() override {
    for (auto id : armed) platform::KillThreadTimer(id);
    t_ticks = nullptr;
    t_testClock = nullptr;
    t_killFromCallback = 0;
    t_armedFromCallback = 0;
    t_postsLeft = t_depth = t_deepest = 0;
  }
  std::uintptr_t Arm(std::uint32_t ms, platform::TimerCallback cb = &Record) {
    const auto id = platform::SetThreadTimer(ms, cb);
    armed.push_back(id);
    return id;
  }

  platform::VirtualClock clock{1000};
  platform::ScopedThreadClock useClock{clock};
  std::vector<Tick> ticks;
  std::vector<std::uintptr_t> armed;
};

TEST_F(MessageLoopTest, IdentifiersAreNonZeroAndDistinct) {
  std::set<std::uintptr_t> ids;
  for (int i = 0; i < 20; ++i) ids.insert(Arm(40));
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(platform::SetThreadTimer(40, nullptr), 0u);
}

TEST_F(MessageLoopTest, FiresPeriodicallyAndNeverBeforeItsInterval) {
  const auto id = Arm(40);
  platform::RunMessageLoopFor(39);
  EXPECT_TRUE(ticks.empty());
  platform::RunMessageLoopFor(1);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].id, id);
  EXPECT_EQ(ticks[0].atMs, 1040u);
  platform::RunMessageLoopFor(100);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[1].atMs, 1080u);
  EXPECT_EQ(ticks[2].atMs, 1120u);
  EXPECT_EQ(clock.NowMs(), 1140u);
}

TEST_F(MessageLoopTest, DispatchRunsOnlyWhatIsDueAndDoesNotWait) {
  Arm(40);
  Arm(100);
  platform::DispatchPendingMessages();
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(clock.NowMs(), 1000u);
  clock.Advance(50);
  platform::DispatchPendingMessages();
  EXPECT_EQ(ticks.size(), 1u);
  EXPECT_EQ(clock.NowMs(), 1050u);
}

// One pass dispatches what was waiting when it began, each once, and returns,
// also when the handlers keep the queue from ever being empty.
TEST_F(MessageLoopTest, DispatchPassEndsWhenHandlersKeepTheQueueFull) {
  const auto slow = Arm(10, &Slow);
  const auto posting = Arm(10, &SelfPosting);
  clock.Advance(10);
  platform::DispatchPendingMessages();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].id, slow);
  EXPECT_EQ(ticks[1].id, posting);
  EXPECT_EQ(clock.NowMs(), 1080u);
  platform::KillThreadTimer(t_armedFromCallback);
}

// A release inside a callback that a pass dispatched starts no pass of its
// own; the outer pass, or the client's loop, goes on dispatching. Nested
// passes would go one level deeper with every tick.
TEST_F(MessageLoopTest, ReleaseInsideAPassStartsNoPassOfItsOwn) {
  constexpr int kPosts = 200;
  t_postsLeft = kPosts;
  Arm(10, &PostsThenReleases);
  clock.Advance(10);
  platform::DispatchPendingMessages();  // a release outside any pass
  EXPECT_EQ(t_deepest, 1);
  EXPECT_EQ(ticks.size(), 1u);
  // From the client's loop, each tick's release runs one pass, and the tick
  // that pass dispatches releases without one.
  EXPECT_TRUE(platform::RunMessageLoopUntil(
      [&] { return ticks.size() == static_cast<std::size_t>(kPosts) + 1; }, 60 * 1000));
  EXPECT_EQ(t_deepest, 2);
  EXPECT_EQ(t_postsLeft, 0);
}

TEST_F(MessageLoopTest, TimersFireOnlyFromDispatch) {
  Arm(40);
  clock.Advance(500);
  EXPECT_TRUE(ticks.empty());
  platform::DispatchPendingMessages();
  // Overdue ticks do not pile up: one per timer.
  EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(MessageLoopTest, KilledTimerNeverFires) {
  const auto id = Arm(40);
  EXPECT_TRUE(platform::KillThreadTimer(id));
  EXPECT_FALSE(platform::KillThreadTimer(id));
  platform::RunMessageLoopFor(200);
  EXPECT_TRUE(ticks.empty());
}

TEST_F(MessageLoopTest, TimerKilledByAnotherCallbackInTheSamePassDoesNotFire) {
  Arm(40, &KillOther);
  t_killFromCallback = Arm(40);
  platform::RunMessageLoopFor(40);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_NE(ticks[0].id, t_killFromCallback);
}

TEST_F(MessageLoopTest, TimerArmedInsideACallbackWaitsItsFullInterval) {
  Arm(40, &ArmAnother);
  platform::RunMessageLoopFor(40);
  ASSERT_EQ(ticks.size(), 1u);
  armed.push_back(t_armedFromCallback);
  platform::RunMessageLoopFor(9);
  EXPECT_EQ(ticks.size(), 1u);
  platform::RunMessageLoopFor(1);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].id, t_armedFromCallback);
  EXPECT_EQ(ticks[1].atMs, 1050u);
}

TEST_F(MessageLoopTest, ZeroIntervalGetsTheShortestInterval) {
  Arm(0);
  platform::RunMessageLoopFor(9);
  EXPECT_TRUE(ticks.empty());
  platform::RunMessageLoopFor(1);
  EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(MessageLoopTest, RunUntilStopsAtTheConditionOrTheTimeOut) {
  Arm(40);
  EXPECT_TRUE(platform::RunMessageLoopUntil([&] { return ticks.size() == 2; }, 1000));
  EXPECT_EQ(clock.NowMs(), 1080u);
  EXPECT_FALSE(platform::RunMessageLoopUntil([] { return false; }, 70));
  EXPECT_EQ(clock.NowMs(), 1150u);
  EXPECT_TRUE(platform::RunMessageLoopUntil([] { return true; }, platform::kWaitForever));
  EXPECT_EQ(clock.NowMs(), 1150u);
}

TEST_F(MessageLoopTest, ConditionWithNoTimersIsStillChecked) {
  int checks = 0;
  EXPECT_TRUE(platform::RunMessageLoopUntil([&] { return ++checks == 3; }, 1000));
  // Waits are cut into short slices so the condition is looked at often.
  EXPECT_LE(clock.NowMs(), 1100u);
}

TEST_F(MessageLoopTest, ThreadsHaveTheirOwnTimers) {
  Arm(40);
  std::size_t otherTicks = 0;
  std::thread other([&] {
    platform::VirtualClock otherClock(1000);
    platform::ScopedThreadClock use(otherClock);
    std::vector<Tick> mine;
    t_ticks = &mine;
    t_testClock = &otherClock;
    // The other thread's loop does not see this thread's timer ...
    platform::RunMessageLoopFor(200);
    // ... and its own timer fires only from its own loop.
    const auto id = platform::SetThreadTimer(40, &Record);
    platform::RunMessageLoopFor(40);
    otherTicks = mine.size();
    platform::KillThreadTimer(id);
    t_ticks = nullptr;
  });
  other.join();
  EXPECT_EQ(otherTicks, 1u);
  EXPECT_TRUE(ticks.empty());
  platform::RunMessageLoopFor(40);
  EXPECT_EQ(ticks.size(), 1u);
}

}  // namespace
