// The seam between the poll timer and the thread's message loop.
//
// SetThreadTimer and KillThreadTimer have the meaning of SetTimer/KillTimer
// with no window: the callback runs on the thread that armed the timer, from
// that thread's message dispatch, never sooner than the interval after the
// arming; a killed timer never fires; a successful arming returns a non-zero
// identifier. On Windows they forward to the system; on Linux the calling
// thread's own loop below provides them.
#pragma once

#include <cstdint>
#include <functional>

namespace OrvaneHID::platform {

using TimerCallback = void (*)(std::uintptr_t timerId);

// Returns the new timer's identifier, or 0 on failure.
std::uintptr_t SetThreadTimer(std::uint32_t intervalMs, TimerCallback callback);
bool KillThreadTimer(std::uintptr_t timerId);

// Dispatches the messages already waiting in the calling thread's queue (timer
// ticks that are due) and returns without waiting. This is what a reader
// object does once when it is destroyed. One such pass runs per thread at a
// time: called from a handler that a pass dispatched, it returns at once.
void DispatchPendingMessages();

// The client side of the message loop: what a Windows client does with
// GetMessage/DispatchMessage. Runs the calling thread's loop for the given time,
// or until the condition holds (checked after every dispatch), whichever comes
// first. Returns true when the condition held. kWaitForever as the time-out
// runs the loop until the condition holds.
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
void RunMessageLoopFor(std::uint32_t milliseconds);
bool RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs);

// Whether the loop's waits and timers run on the thread's clock (so that a
// virtual clock moves with them), or on the system's time, as on Windows.
bool MessageLoopUsesThreadClock();

}  // namespace OrvaneHID::platform
