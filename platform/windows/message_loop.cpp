// Thread timers and the message loop on Windows: SetTimer/KillTimer with no
// window, and the thread's own message queue.
//
// The system calls a timer procedure with its own four arguments; one
// trampoline receives every tick and hands the timer's identifier to the
// callback registered for it. The table is process-wide (identifiers of
// window-less timers are unique in the process) and holds no per-thread
// state, so nothing has to be cleaned up when a thread ends.
#include "platform/message_loop.h"

#include <windows.h>

#include <map>
#include <mutex>

namespace platform {
namespace {

struct TimerTable {
  std::mutex lock;
  std::map<UINT_PTR, TimerCallback> callbacks;
};

TimerTable& Timers() {
  // Never destroyed: a tick may still be dispatched while the process exits.
  static TimerTable* const table = new TimerTable();
  return *table;
}

TimerCallback CallbackFor(UINT_PTR id) {
  TimerTable& t = Timers();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto it = t.callbacks.find(id);
  return it == t.callbacks.end() ? nullptr : it->second;
}

void CALLBACK TimerTrampoline(HWND, UINT, UINT_PTR id, DWORD) {
  // A tick that was already queued when its timer was killed finds no entry.
  const TimerCallback callback = CallbackFor(id);
  if (callback) callback(id);
}

// Dispatches one waiting message; false when the queue is empty.
bool DispatchOne() {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    // Leave it for the client's own loop, which owns the thread's exit.
    PostQuitMessage(static_cast<int>(msg.wParam));
    return false;
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

}  // namespace

std::uintptr_t SetThreadTimer(std::uint32_t intervalMs, TimerCallback callback) {
  if (!callback) return 0;
  const UINT_PTR id = SetTimer(nullptr, 0, intervalMs, TimerTrampoline);
  if (id == 0) return 0;
  try {
    TimerTable& t = Timers();
    std::lock_guard<std::mutex> hold(t.lock);
    t.callbacks[id] = callback;
    return id;
  } catch (...) {
    // Not recorded: a timer left armed would tick with nothing to call and
    // could never be killed through its (unreturned) identifier.
    KillTimer(nullptr, id);
    return 0;
  }
}

bool KillThreadTimer(std::uintptr_t timerId) {
  {
    TimerTable& t = Timers();
    std::lock_guard<std::mutex> hold(t.lock);
    t.callbacks.erase(timerId);
  }
  return KillTimer(nullptr, timerId) != FALSE;
}

void DispatchPendingMessages() {
  // Only the messages waiting now: a callback that arms a new timer gets its
  // tick no sooner than one interval later, so the pass ends.
  while (DispatchOne()) {
  }
}

void RunMessageLoopFor(std::uint32_t milliseconds) {
  RunMessageLoopUntil([] { return false; }, milliseconds);
}

bool RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    while (DispatchOne()) {
      if (done()) return true;
    }
    if (done()) return true;
    DWORD wait = INFINITE;
    if (timeoutMs != kWaitForever) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= timeoutMs) return false;
      wait = static_cast<DWORD>(timeoutMs - elapsed);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
}

}  // namespace platform
