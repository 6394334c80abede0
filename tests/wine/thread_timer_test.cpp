// The Windows thread timers behind the poll timer, where the system's own
// timer and the table of callbacks must agree.
#include <gtest/gtest.h>
#include <windows.h>

#include "failing_allocation.h"
#include "platform/message_loop.h"

using namespace OrvaneHID;

namespace {

void Tick(std::uintptr_t) {}

// A timer whose callback could not be recorded must not stay armed: its
// ticks would come with nothing to call, and it could never be killed.
TEST(ThreadTimerTest, ArmingThatRunsOutOfMemoryLeavesNoTimerRunning) {
  // The table exists before the failing arming.
  platform::KillThreadTimer(platform::SetThreadTimer(1000, &Tick));
  sim_server::FailAllocation(1);
  EXPECT_EQ(0u, platform::SetThreadTimer(10, &Tick));
  sim_server::FailAllocation(0);

  // A stray timer of 10 ms would tick long before a 30 ms one ticks three times.
  const UINT_PTR witness = SetTimer(nullptr, 0, 30, nullptr);
  ASSERT_NE(0u, witness);
  int witnessTicks = 0, strayTicks = 0;
  MSG msg;
  while (witnessTicks < 3 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message != WM_TIMER) continue;
    if (msg.wParam == witness)
      ++witnessTicks;
    else
      ++strayTicks;
  }
  KillTimer(nullptr, witness);
  EXPECT_EQ(0, strayTicks);
}

}  // namespace
