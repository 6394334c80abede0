// How many descriptors the process may hold: the room for the connections.
#pragma once

#include <cstdint>

namespace orvane_serve {

// Raises the process's soft limit on open descriptors to its hard limit, as
// a server does at start (the soft one is often 1024, far below what the
// connections may need), and returns the limit now in effect.
std::uint64_t RaiseDescriptorLimit();

}  // namespace orvane_serve
