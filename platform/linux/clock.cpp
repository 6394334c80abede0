#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace OrvaneHID::platform {

std::uint64_t RealClock::NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::WaitUntil(std::uint64_t deadlineMs) {
  const auto now = NowMs();
  // Compared first because the unsigned difference would wrap to a huge sleep for a past deadline.
  if (deadlineMs > now) std::this_thread::sleep_for(std::chrono::milliseconds(deadlineMs - now));
}

std::uint64_t RealClock::NowUs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::WaitUntilUs(std::uint64_t deadlineUs) {
  // In bounded steps, so that a far deadline cannot overflow the duration.
  constexpr std::uint64_t kStepUs = 3600ull * 1000 * 1000;
  // Reads the clock again after each sleep, so a wait of over an hour takes several rounds.
  for (std::uint64_t now = NowUs(); now < deadlineUs; now = NowUs())
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadlineUs - now, kStepUs)));
}

}  // namespace OrvaneHID::platform
