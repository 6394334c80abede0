// UsableProcessors where the system is POSIX: the process's CPU affinity.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "tools/orvane-serve/network_side.h"

namespace orvane_serve {

// Under taskset or a container's CPU set they are fewer than the machine has.
unsigned UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvane_serve
