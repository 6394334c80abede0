// No service manager to tell: Windows' is told through the service control
// manager's own calls (service_manager_windows.cpp).
#include "tools/orvane-serve/system_notify.h"

namespace orvane_serve {

void NotifyReady() {}
void NotifyStopping() {}
void NotifyWatchdog() {}
std::chrono::milliseconds WatchdogInterval() { return std::chrono::milliseconds(0); }

}  // namespace orvane_serve
