// modTimer: the poll timer.
//
// One thread timer per thread, used as a one-shot and re-armed after every
// poll, that calls its target's PollDevice. While a target is set the module
// holds a counted reference to it.
#pragma once

#include <cstdint>

#include "timer/poll_target.h"

namespace modTimer {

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
