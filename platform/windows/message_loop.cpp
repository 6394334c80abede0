// Thread timers and the message loop on Windows: SetTimer/KillTimer with no
// window, and the thread's own message queue.
//
// The system calls a timer procedure with its own four arguments; one
// trampoline receives every tick and hands the timer's identifier to the
// callback registered for it. The table is process-wide (identifiers of
// window-less timers are unique in the process) and holds no per-thread
// state, so nothing has to be cleaned up when a thread ends; a dispatch pass
// keeps three plain values per thread.
#include "platform/message_loop.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace OrvaneHID::platform {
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

// The most messages one pass dispatches before its marker: the most a
// thread's queue holds.
constexpr int kMostQueuedMessages = 10000;
// The most timer ticks one pass dispatches.
constexpr int kMostTimers = 256;

// The marker that ends a pass: a thread message posted behind the messages
// that were waiting when the pass began. The identifier is registered, so no
// message of the client's is taken for it; wParam numbers the pass.
UINT PassMarker() {
  static const UINT id = RegisterWindowMessageW(L"OrvaneHID.DispatchPass");
  return id;
}
// Plain values only: no destructor runs at thread exit. Markers come out of
// the queue in the order they went in, so one number says which passes'
// markers have been seen, also when a client's own loop inside a handler
// took one.
thread_local WPARAM t_lastPass = 0;
thread_local WPARAM t_lastMarkerSeen = 0;
// Whether a pass is running on this thread. A release inside a handler that
// the pass dispatched starts none of its own: the outer pass is already
// dispatching what waits, and a handler that posts its next message and
// releases an object would otherwise nest one pass per message until the
// stack runs out.
thread_local bool t_inPass = false;

class PassGuard {
 public:
  PassGuard() { t_inPass = true; }
  ~PassGuard() { t_inPass = false; }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
};

// Dispatches one waiting message; false when the queue is empty. A marker is
// noted, not dispatched.
bool DispatchOne() {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    // Leave it for the client's own loop, which owns the thread's exit.
    PostQuitMessage(static_cast<int>(msg.wParam));
    return false;
  }
  if (msg.hwnd == nullptr && msg.message == PassMarker() && msg.message != 0) {
    if (msg.wParam > t_lastMarkerSeen) t_lastMarkerSeen = msg.wParam;
    return true;
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

// Whether this pass's marker still waits in the queue. Markers of earlier
// passes that ended before theirs (at the bound, or at a WM_QUIT) come out
// first and are noted on the way. A marker gone unseen was taken by a loop
// of the client's inside a handler (as a modal dialog runs): everything that
// waited when the pass began has been dispatched by then, so the pass ends
// rather than go on with what the handlers posted since.
bool MarkerWaits(UINT marker, WPARAM pass) {
  MSG msg;
  while (PeekMessageW(&msg, reinterpret_cast<HWND>(-1), marker, marker, PM_NOREMOVE)) {
    if (msg.wParam >= pass) return true;
    if (!PeekMessageW(&msg, reinterpret_cast<HWND>(-1), marker, marker, PM_REMOVE)) return false;
    if (msg.wParam > t_lastMarkerSeen) t_lastMarkerSeen = msg.wParam;
  }
  return false;
}

// The posted messages that were waiting when the pass began.
void DispatchUpToMarker() {
  const UINT marker = PassMarker();
  const WPARAM pass = ++t_lastPass;
  // Without a marker (the queue is full) the bound alone ends the pass.
  const bool posted =
      marker != 0 && PostThreadMessageW(GetCurrentThreadId(), marker, pass, 0) != FALSE;
  for (int i = 0; i < kMostQueuedMessages; ++i) {
    if (posted && (t_lastMarkerSeen >= pass || !MarkerWaits(marker, pass))) return;
    if (!DispatchOne()) return;
  }
}

// The timers that are due, each once. The system makes a timer's tick only
// when no posted message waits, so these come after the marker; and a timer
// whose handler takes longer than its interval is due again at once, so a
// timer seen twice ends the pass.
void DispatchDueTimers() {
  std::pair<HWND, WPARAM> done[kMostTimers];
  int count = 0;
  MSG msg;
  while (count < kMostTimers && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE)) {
    const std::pair<HWND, WPARAM> timer(msg.hwnd, msg.wParam);
    if (std::find(done, done + count, timer) != done + count) return;
    if (!PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) return;
    done[count++] = timer;
    DispatchMessageW(&msg);
  }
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
  if (t_inPass) return;
  const PassGuard pass;
  // Only the messages waiting now, in a bounded pass: a window that posts to
  // itself, or a client timer slower than its interval, cannot keep it going.
  DispatchUpToMarker();
  DispatchDueTimers();
}

void RunMessageLoopFor(std::uint32_t milliseconds) {
  RunMessageLoopUntil([] { return false; }, milliseconds);
}

bool RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  const auto timeLeft = [&] {
    return timeoutMs == kWaitForever || GetTickCount64() - start < timeoutMs;
  };
  for (;;) {
    // The time-out holds also while messages never stop coming.
    while (timeLeft() && DispatchOne()) {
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

bool MessageLoopUsesThreadClock() { return false; }

}  // namespace OrvaneHID::platform
