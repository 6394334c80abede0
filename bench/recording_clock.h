// The real clock, noting for every wait that slept when it was meant to end
// and when it did. The difference is the operating system's wake-up lateness,
// which the harness separates from the component's own time.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/timing_platform.h"
#include "platform/clock.h"

namespace bench {

namespace platform = OrvaneHID::platform;

struct Wake {
  Nanos intended = 0;  // when the sleep should have ended
  Nanos woke = 0;      // when it returned
};

class RecordingClock final : public platform::Clock {
 public:
  RecordingClock() { wakes.reserve(1 << 16); }

  std::vector<Wake> wakes;
  bool recording = true;  // false: waits only, nothing noted

  std::uint64_t NowMs() override { return real_.NowMs(); }
  std::uint64_t NowUs() override { return real_.NowUs(); }
  // The real clock sleeps the whole milliseconds between now and the deadline,
  // from the moment of the call.
  void WaitUntil(std::uint64_t deadlineMs) override {
    const std::uint64_t nowMs = real_.NowMs();
    const Nanos called = NowNs();
    real_.WaitUntil(deadlineMs);
    if (recording && deadlineMs > nowMs)
      wakes.push_back(Wake{called + static_cast<Nanos>(deadlineMs - nowMs) * 1000000, NowNs()});
  }
  void WaitUntilUs(std::uint64_t deadlineUs) override {
    const bool sleeps = deadlineUs > real_.NowUs();
    real_.WaitUntilUs(deadlineUs);
    if (recording && sleeps) wakes.push_back(Wake{static_cast<Nanos>(deadlineUs) * 1000, NowNs()});
  }

  // The wake-up lateness of the last sleep that ended within [from, to];
  // 0 when none did.
  Nanos LatenessOfLastWake(Nanos from, Nanos to) const {
    for (auto it = wakes.rbegin(); it != wakes.rend(); ++it) {
      if (it->woke > to) continue;
      if (it->woke < from) break;
      return it->woke > it->intended ? it->woke - it->intended : 0;
    }
    return 0;
  }

 private:
  platform::RealClock real_;
};

}  // namespace bench
