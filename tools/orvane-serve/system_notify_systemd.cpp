#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

#include "tools/orvane-serve/system_notify.h"

namespace orvane_serve {

// sd_notify does nothing without NOTIFY_SOCKET, and its failures have no one
// to go to: the service runs on as without a manager.
void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::milliseconds WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, usec / 2000));
}

}  // namespace orvane_serve
