// Time on Windows: the system's tick count and Sleep.
#include "platform/clock.h"

#include <windows.h>

namespace OrvaneHID::platform {
namespace {
constexpr std::uint64_t kLongestSleepMs = 0x7FFFFFFF;
}  // namespace

std::uint64_t RealClock::NowMs() { return GetTickCount64(); }

void RealClock::WaitUntil(std::uint64_t deadlineMs) {
  const std::uint64_t now = NowMs();
  if (deadlineMs <= now) return;
  // Sleep takes 32 bits, and INFINITE would never return.
  const std::uint64_t wait = deadlineMs - now;
  Sleep(static_cast<DWORD>(wait < kLongestSleepMs ? wait : kLongestSleepMs));
}

// The thread timers here are the system's own, so nothing needs finer steps
// than the tick count's whole milliseconds.
std::uint64_t RealClock::NowUs() { return NowMs() * 1000; }

void RealClock::WaitUntilUs(std::uint64_t deadlineUs) { WaitUntil((deadlineUs + 999) / 1000); }

}  // namespace OrvaneHID::platform
