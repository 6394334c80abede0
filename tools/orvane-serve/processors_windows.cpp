// UsableProcessors on Windows: the process's affinity mask.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "tools/orvane-serve/network_side.h"

namespace orvane_serve {

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvane_serve
