// The clock each thread uses: the one installed for it, or the real clock.
#include "platform/clock.h"

namespace OrvaneHID::platform {
namespace {
// A plain pointer: nothing to destroy when a thread ends.
thread_local Clock* t_clock = nullptr;
}  // namespace

Clock& CurrentClock() {
  static RealClock real;
  return t_clock ? *t_clock : real;
}

ScopedThreadClock::ScopedThreadClock(Clock& c) : previous_(t_clock) { t_clock = &c; }
ScopedThreadClock::~ScopedThreadClock() { t_clock = previous_; }

}  // namespace OrvaneHID::platform
