// modTimer: the poll timer.
//
// The system timer is periodic, but every tick kills it before polling and
// arms it again only after the poll has returned, so polls never overlap or
// queue up and the next one starts one interval after the previous ended.
#include "timer/modTimer.h"

#include <utility>

#include "platform/message_loop.h"
#include "platform/trace.h"

namespace modTimer {
namespace {

struct State {
  PollTarget* mobjPollTarget = nullptr;  // owns one counted reference
  std::uintptr_t mlngTimerId = 0;        // 0: no timer armed
  std::int32_t mlngInterval = 0;
};

// A plain pointer to heap state: per-thread objects with destructors hang
// threads at exit in a Windows DLL. DiscardThreadState frees it.
thread_local State* t_state = nullptr;

State& ThreadState() {
  if (!t_state) t_state = new State();
  return *t_state;
}

// Replaces the target. The old reference is released last, because that
// release may destroy the old target, which may call back into this module.
void ReplaceTarget(PollTarget* target) {
  if (!target && !t_state) return;
  if (target) target->AddRefPollTarget();
  PollTarget* old = std::exchange(ThreadState().mobjPollTarget, target);
  if (old) old->ReleasePollTarget();
}

}  // namespace

void StartPolling(PollTarget* target, std::int32_t interval) {
  try {
    ReplaceTarget(target);
    ThreadState().mlngInterval = interval;
    StartTimer();
  } catch (...) {
    // Ends at the failed step; no tick comes until the next StartPolling.
    platform::trace::Caught("StartPolling", "polling: no tick comes until the next StartPolling");
  }
}

void StopPolling() {
  KillPollTimer();
  try {
    ReplaceTarget(nullptr);
  } catch (...) {
    platform::trace::Caught("StopPolling", "the release of the poll target");
  }
}

void StartTimer() {
  try {
    if (ThreadState().mlngTimerId != 0) KillPollTimer();
    State& s = ThreadState();
    // A negative interval is the shortest wait, not a huge unsigned one.
    const auto interval = static_cast<std::uint32_t>(s.mlngInterval > 0 ? s.mlngInterval : 0);
    s.mlngTimerId = platform::SetThreadTimer(interval, &PollTimerProc);
    if (platform::trace::On())
      platform::trace::Linef("call SetTimer(%u) -> %llu", interval,
                             static_cast<unsigned long long>(s.mlngTimerId));
  } catch (...) {
    platform::trace::Caught("StartTimer", "the timer: no tick comes until the next StartPolling");
  }
}

void KillPollTimer() {
  if (!t_state) return;
  if (t_state->mlngTimerId != 0) platform::KillThreadTimer(t_state->mlngTimerId);
  t_state->mlngTimerId = 0;
}

void PollTimerProc(std::uintptr_t /*timerId*/) {
  KillPollTimer();
  PollTarget* target = CurrentTarget();
  if (!target) return;
  // Our own reference keeps the target alive through its poll, even when the
  // poll drops the module's reference and the client has released its own.
  target->AddRefPollTarget();
  try {
    target->PollDevice();
  } catch (...) {
    // The re-arm below happens whatever the poll did.
    platform::trace::Caught("PollTimerProc", "the rest of the poll");
  }
  StartTimer();
  // Released only now: when it is the last reference, the target's
  // destruction may discard this thread's state, timer included.
  target->ReleasePollTarget();
}

PollTarget* CurrentTarget() { return t_state ? t_state->mobjPollTarget : nullptr; }

std::uintptr_t CurrentTimerId() { return t_state ? t_state->mlngTimerId : 0; }

std::int32_t CurrentInterval() { return t_state ? t_state->mlngInterval : 0; }

void DiscardThreadState() {
  if (!t_state) return;
  KillPollTimer();
  ReplaceTarget(nullptr);
  delete std::exchange(t_state, nullptr);
}

}  // namespace modTimer
