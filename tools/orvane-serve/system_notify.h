// What the service tells the system's service manager: that it is ready once
// it listens, and that its reader's thread still turns (systemd's watchdog).
// Nothing on systems without one that listens (Windows; no NOTIFY_SOCKET).
#pragma once

#include <chrono>

namespace orvane_serve {

// Ready to serve: every listener is bound.
void NotifyReady();
// Stopping: a restart's watchdog must not fire meanwhile.
void NotifyStopping();
// How often the watchdog wants to hear from the service (half the time it
// waits); zero when no watchdog watches.
std::chrono::milliseconds WatchdogInterval();
void NotifyWatchdog();

}  // namespace orvane_serve
