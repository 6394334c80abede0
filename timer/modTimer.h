// modTimer: the poll timer.
//
// One thread timer per thread, used as a one-shot and re-armed after every
// poll, that calls its target's PollDevice. While a target is set the module
// holds a counted reference to it.
#pragma once

#include <cstdint>

namespace modTimer {

// What the poll timer needs of its target.
class PollTarget {
 public:
  virtual void PollDevice() = 0;
  virtual void AddRefPollTarget() = 0;
  virtual void ReleasePollTarget() = 0;

 protected:
  ~PollTarget() = default;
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
// The next use starts from empty again.
void DiscardThreadState();

}  // namespace modTimer
