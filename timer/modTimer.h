// modTimer: the poll timer.
//
// One thread timer per thread, used as a one-shot and re-armed after every
// poll, that calls its target's PollDevice. While a target is set the module
// holds a counted reference to it.
#pragma once

#include <cstdint>

#include "timer/poll_target.h"

namespace OrvaneHID::modTimer {

// Holds a thread's poll timer: the target it polls (one counted reference),
// the armed timer and the interval. The thread's connection holds one for as
// long as the thread has reader objects; used alone, the module holds one
// itself from StartPolling until DiscardThreadState.
//
// While it lives it is the calling thread's timer: the procedures work on it.
// Its construction takes over the thread's timer and target, if any; its
// destruction kills the timer, so no tick comes after it, and then drops the
// target. Constructed and destroyed on the same thread; one per thread at a
// time.
class ThreadTimer {
 public:
  ThreadTimer();
  ~ThreadTimer();
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // Kills the timer, forgets the interval and then drops the target. The release comes last and may
  // destroy the target, and with it whoever holds this timer: nothing touches
  // the holder after it.
  void Clear();

  PollTarget* mobjPollTarget = nullptr;  // owns one counted reference
  std::uintptr_t mlngTimerId = 0;        // 0: no timer armed
  std::int32_t mlngInterval = 0;
};

void StartPolling(PollTarget* target, std::int32_t interval);
void StopPolling();
void StartTimer();
void KillPollTimer();
void PollTimerProc(std::uintptr_t timerId);

// Inspection, for tests and for discarding a thread's state.
PollTarget* CurrentTarget();
std::uintptr_t CurrentTimerId();
std::int32_t CurrentInterval();

// Discards the calling thread's state: kills its timer and drops its target.
// The next use starts from empty again, under the same holder when a
// connection holds it.
void DiscardThreadState();

}  // namespace OrvaneHID::modTimer
