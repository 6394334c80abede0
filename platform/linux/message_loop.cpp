// The Linux thread-timer table and message loop.
//
// Each thread has its own table of periodic timers. A timer becomes due one
// interval after it was armed, and again one interval after each tick; a due
// timer fires only when the thread dispatches (DispatchPendingMessages or the
// client loop), never from anywhere else. All times come from the thread's
// clock, so under a virtual clock the loop's waits take no real time. Due
// times are kept in microseconds: with whole milliseconds, a timer armed late
// in one millisecond could fire almost a millisecond before its interval had
// passed.
#include "platform/message_loop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace OrvaneHID::platform {
namespace {

// The shortest interval a timer gets, as the system timers have it.
constexpr std::uint32_t kMinimumIntervalMs = 10;
// Real-clock waits are cut into slices of this length, so that a loop waiting
// for a condition notices one that a signal handler set.
constexpr std::uint64_t kWaitSliceUs = 50 * 1000;

constexpr std::uint64_t Us(std::uint32_t ms) { return std::uint64_t{ms} * 1000; }

struct Timer {
  std::uintptr_t id;
  std::uint32_t intervalMs;
  TimerCallback callback;
  std::uint64_t dueUs;
};

struct Loop {
  std::vector<Timer> timers;
  int dispatchDepth = 0;
  // A DispatchPendingMessages pass is running; see there.
  bool inPass = false;
};

// Plain pointers, as in the poll timer's per-thread state: nothing has to run
// when a thread ends. The table lives while it holds a timer or a dispatch
// runs, so a thread that ends idle leaves nothing behind.
thread_local Loop* t_loop = nullptr;
thread_local std::uintptr_t t_lastTimerId = 0;

Loop& ThreadLoop() {
  if (!t_loop) t_loop = new Loop();
  return *t_loop;
}

void FreeLoopIfIdle() {
  if (t_loop && t_loop->timers.empty() && t_loop->dispatchDepth == 0) {
    delete t_loop;
    t_loop = nullptr;
  }
}

Timer* FindTimer(Loop& loop, std::uintptr_t id) {
  for (Timer& t : loop.timers)
    if (t.id == id) return &t;
  return nullptr;
}

std::uintptr_t NewTimerId(Loop& loop) {
  do {
    ++t_lastTimerId;
  } while (t_lastTimerId == 0 || FindTimer(loop, t_lastTimerId));
  return t_lastTimerId;
}

// The earliest timer that was due at `nowUs`, or null.
Timer* EarliestDue(Loop& loop, std::uint64_t nowUs) {
  Timer* best = nullptr;
  for (Timer& t : loop.timers)
    if (t.dueUs <= nowUs && (!best || t.dueUs < best->dueUs)) best = &t;
  return best;
}

std::uint64_t NextDueUs() {
  std::uint64_t next = UINT64_MAX;
  if (t_loop)
    for (const Timer& t : t_loop->timers) next = std::min(next, t.dueUs);
  return next;
}

// Waits until the next timer is due or the deadline passes, at most one slice.
void WaitForNextEvent(std::uint64_t deadlineUs) {
  Clock& clock = CurrentClock();
  const std::uint64_t now = clock.NowUs();
  std::uint64_t until = std::min(NextDueUs(), deadlineUs);
  if (now < UINT64_MAX - kWaitSliceUs) until = std::min(until, now + kWaitSliceUs);
  clock.WaitUntilUs(until);
}

std::uint64_t DeadlineAfter(std::uint32_t ms) {
  if (ms == kWaitForever) return UINT64_MAX;
  return CurrentClock().NowUs() + Us(ms);
}

// Dispatches the timers that are due now, each once.
void DispatchDue() {
  if (!t_loop) return;
  Loop& loop = *t_loop;
  ++loop.dispatchDepth;
  // Only what was waiting when the dispatch began: each tick moves its timer
  // at least one interval past `now`, so the pass ends even if a callback
  // dispatches again or arms new timers.
  const std::uint64_t now = CurrentClock().NowUs();
  while (Timer* t = EarliestDue(loop, now)) {
    t->dueUs = std::max(CurrentClock().NowUs(), now) + Us(t->intervalMs);
    const std::uintptr_t id = t->id;
    const TimerCallback callback = t->callback;
    callback(id);  // may kill or arm timers, so `t` is not used after this
  }
  --loop.dispatchDepth;
  FreeLoopIfIdle();
}

}  // namespace

std::uintptr_t SetThreadTimer(std::uint32_t intervalMs, TimerCallback callback) {
  if (!callback) return 0;
  try {
    Loop& loop = ThreadLoop();
    const std::uint32_t interval = std::max(intervalMs, kMinimumIntervalMs);
    const std::uintptr_t id = NewTimerId(loop);
    loop.timers.push_back(Timer{id, interval, callback, CurrentClock().NowUs() + Us(interval)});
    return id;
  } catch (...) {
    FreeLoopIfIdle();
    return 0;
  }
}

bool KillThreadTimer(std::uintptr_t timerId) {
  if (!t_loop) return false;
  auto& timers = t_loop->timers;
  const auto it =
      std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.id == timerId; });
  if (it == timers.end()) return false;
  timers.erase(it);
  FreeLoopIfIdle();
  return true;
}

void DispatchPendingMessages() {
  // One pass per thread at a time: a release inside a callback that the pass
  // dispatched starts none of its own, since the outer pass is already
  // dispatching what waits. A callback that arms its next tick and releases
  // an object would otherwise nest one pass per tick. The client's own loop
  // is not such a pass.
  if (!t_loop || t_loop->inPass) return;
  t_loop->inPass = true;
  DispatchDue();
  if (t_loop) t_loop->inPass = false;
}

void RunMessageLoopFor(std::uint32_t milliseconds) {
  RunMessageLoopUntil([] { return false; }, milliseconds);
}

bool RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const std::uint64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    DispatchDue();
    if (done()) return true;
    if (CurrentClock().NowUs() >= deadline) return false;
    WaitForNextEvent(deadline);
  }
}

bool MessageLoopUsesThreadClock() { return true; }

}  // namespace OrvaneHID::platform
