// Open, enable, read and close many times over: no handle, event or device
// set is left behind after a close, and the memory in use does not grow.
//
// ORVANE_LEAK_CYCLES sets the number of cycles (default 10000).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "tests/address_sanitizer.h"
#include "tests/robust/world.h"

using namespace OrvaneHID;
#ifdef ORVANE_ASAN
// From the AddressSanitizer runtime (its header comes only with clang).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace robust {
namespace {

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

std::size_t BytesInUse() {
#ifdef ORVANE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

constexpr std::uint32_t kCyclesPerWorld = 1000;

// One world's worth of cycles; the bus's own records (its output log, its
// lists of opens) grow with every cycle, so each batch gets a fresh bus and
// memory is compared between batches, with every world gone.
void RunCycles(std::uint32_t cycles, bool withDocument) {
  World w;
  for (std::uint32_t i = 0; i < cycles; ++i) {
    ASSERT_EQ(w.obj->OpenDevice(), OrvaneHID::OPOS_SUCCESS) << "cycle " << i;
    w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
    ASSERT_EQ(w.obj->GetDeviceEnabled(), OrvaneHID::kTrue) << "cycle " << i;
    if (withDocument) {
      ASSERT_TRUE(w.bus.Scan(w.reader, "CYCLE"));
      ASSERT_TRUE(w.PumpUntil([&] { return !w.sink->events.empty(); }, 2000)) << "cycle " << i;
      w.sink->events.clear();
      w.obj->LastReadSuccess(OrvaneHID::kTrue);
    }
    ASSERT_EQ(w.obj->CloseDevice(), OrvaneHID::OPOS_SUCCESS);
    const sim::HandleCounts open = w.bus.OpenHandles();
    // Only the read event stays, for the next open of this thread.
    ASSERT_EQ(open.files, 0u) << "cycle " << i;
    ASSERT_EQ(open.deviceSets, 0u) << "cycle " << i;
    ASSERT_LE(open.events, 1u) << "cycle " << i;
    w.bus.ClearOutputLog(w.reader);
  }
  w.obj.reset();
  ASSERT_EQ(w.bus.OpenHandles().Total(), 0u);
}

TEST(Leaks, OpenEnableCloseCyclesLeaveNothingBehind) {
  const std::uint32_t cycles = EnvNumber("ORVANE_LEAK_CYCLES", 10000);
  // The first batch warms up whatever the runtime allocates once.
  RunCycles(kCyclesPerWorld / 10, true);
  const std::size_t baseline = BytesInUse();
  std::uint32_t done = 0;
  for (std::uint32_t batch = 0; done < cycles; ++batch) {
    const std::uint32_t n = std::min(kCyclesPerWorld, cycles - done);
    RunCycles(n, batch % 2 == 0);
    if (HasFatalFailure()) return;
    done += n;
  }
  const std::size_t after = BytesInUse();
  // A leak of even one byte a cycle would show as thousands here.
  EXPECT_LE(after, baseline + 1024) << "memory in use grew from " << baseline << " to " << after;
  std::printf("[ leaks    ] %u cycles: memory in use %zu bytes before, %zu after\n", done, baseline,
              after);
}

}  // namespace
}  // namespace robust
