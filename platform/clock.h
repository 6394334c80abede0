// Time as the platform layer sees it.
//
// The Linux message loop and the simulated reader wait through a Clock. The real
// clock sleeps; the virtual clock jumps, so a test that waits 500 ms for a
// reply that never comes takes no time at all. Each thread uses the clock
// installed for it, or the real clock.
#pragma once

#include <cstdint>

namespace OrvaneHID::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start.
  virtual std::uint64_t NowMs() = 0;
  // Returns once NowMs() >= deadline (or at once when it already is).
  virtual void WaitUntil(std::uint64_t deadlineMs) = 0;
  // The same time in microseconds, for a timer that must not fire a fraction
  // of a millisecond early. A clock that moves in whole milliseconds keeps
  // these defaults.
  virtual std::uint64_t NowUs() { return NowMs() * 1000; }
  virtual void WaitUntilUs(std::uint64_t deadlineUs) { WaitUntil((deadlineUs + 999) / 1000); }
  // Whether time moves only when someone waits (a virtual clock), so that a
  // wait returns at once. A clock that wraps another answers as that one.
  virtual bool IsVirtual() const { return false; }
};

class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void WaitUntil(std::uint64_t deadlineMs) override;
  std::uint64_t NowUs() override;
  void WaitUntilUs(std::uint64_t deadlineUs) override;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::uint64_t startMs = 0) : now_(startMs) {}
  std::uint64_t NowMs() override { return now_; }
  void WaitUntil(std::uint64_t deadlineMs) override {
    if (deadlineMs > now_) now_ = deadlineMs;
  }
  void Advance(std::uint64_t ms) { now_ += ms; }
  bool IsVirtual() const override { return true; }

 private:
  std::uint64_t now_;
};

Clock& CurrentClock();

class ScopedThreadClock {
 public:
  explicit ScopedThreadClock(Clock& c);
  ~ScopedThreadClock();
  ScopedThreadClock(const ScopedThreadClock&) = delete;
  ScopedThreadClock& operator=(const ScopedThreadClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace OrvaneHID::platform
