// modTimer: the poll timer.
//
// The system timer is periodic, but every tick kills it before polling and
// arms it again only after the poll has returned, so polls never overlap or
// queue up and the next one starts one interval after the previous ended.
#include "timer/modTimer.h"

#include <utility>

#include "platform/message_loop.h"
#include "platform/trace.h"

namespace OrvaneHID::modTimer {
namespace {

// The thread's holder, whoever owns it, and the one the module made itself
// when it was used with none. Plain pointers: per-thread objects with
// destructors hang threads at exit in a Windows DLL.
thread_local ThreadTimer* t_holder = nullptr;
thread_local ThreadTimer* t_ownHolder = nullptr;

ThreadTimer& ThreadState() {
  if (!t_holder) t_ownHolder = new ThreadTimer();
  return *t_holder;
}

// Replaces the target. The old reference is released last, because that
// release may destroy the old target, which may call back into this module.
void ReplaceTarget(PollTarget* target) {
  if (!target && !t_holder) return;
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
    ThreadTimer& s = ThreadState();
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
  if (!t_holder) return;
  if (t_holder->mlngTimerId != 0) platform::KillThreadTimer(t_holder->mlngTimerId);
  t_holder->mlngTimerId = 0;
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

PollTarget* CurrentTarget() { return t_holder ? t_holder->mobjPollTarget : nullptr; }

std::uintptr_t CurrentTimerId() { return t_holder ? t_holder->mlngTimerId : 0; }

std::int32_t CurrentInterval() { return t_holder ? t_holder->mlngInterval : 0; }

ThreadTimer::ThreadTimer() {
  if (t_holder) {
    // The timer's callback finds its state through t_holder, so an armed
    // timer carries over as it is.
    mobjPollTarget = std::exchange(t_holder->mobjPollTarget, nullptr);
    mlngTimerId = std::exchange(t_holder->mlngTimerId, 0);
    mlngInterval = t_holder->mlngInterval;
    if (t_holder == t_ownHolder) delete std::exchange(t_ownHolder, nullptr);
  }
  t_holder = this;
}

ThreadTimer::~ThreadTimer() {
  // No longer the thread's before the target goes: a target whose release
  // calls back into the module finds no timer.
  if (t_holder == this) t_holder = nullptr;
  Clear();
}

void ThreadTimer::Clear() {
  if (mlngTimerId != 0) platform::KillThreadTimer(mlngTimerId);
  mlngTimerId = 0;
  mlngInterval = 0;
  PollTarget* old = std::exchange(mobjPollTarget, nullptr);
  if (old) old->ReleasePollTarget();
}

void DiscardThreadState() {
  if (!t_holder) return;
  if (t_holder == t_ownHolder) {
    delete std::exchange(t_ownHolder, nullptr);
    return;
  }
  t_holder->Clear();
}

}  // namespace OrvaneHID::modTimer
