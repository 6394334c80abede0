#include <cstdint>

#include "tools/orvane-serve/descriptors.h"

namespace orvane_serve {

// Sockets are handles there, bounded by memory, not by a per-process count.
std::uint64_t RaiseDescriptorLimit() { return UINT64_MAX; }

}  // namespace orvane_serve
