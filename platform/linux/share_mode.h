// Windows share modes over hidraw nodes, across handles and processes.
//
// Each open handle marks the node with shared byte-range locks (open file
// description locks, fcntl F_OFD_SETLK, so they go with the handle's close and
// follow its descriptor into a forked child) on one byte of the node's lock
// space for each access it has and each access it does not share. An open is
// refused with error 32 when it wants an access that a holder does not share,
// or does not share one that a holder has. The check and the marking are one
// step under an exclusive flock of the node, held only for that moment. No
// lock is ever waited for: one that is not granted at once, whoever holds it
// (another program may lock a node of its own device in any way), means the
// node is held.
#pragma once

#include <cstdint>

namespace platform {
namespace hidraw {

// Marks the node open on fd as held with these accesses and share mode: 0
// when the open may have the node, else the system's error (32 when another
// holder is in the way). Shared locks need a readable descriptor, so fd is
// open for reading even when the handle only writes.
std::uint32_t TakeShare(int fd, bool reads, bool writes, std::uint32_t share);

// Whether an open asking for access (generic read/write bits) with share
// would be refused with error 32 now; fd is a descriptor of the caller's own
// that holds no lock of the node. It marks nothing and never waits: for a
// look that opens no handle, such as a diagnosis of why the reader cannot be
// used.
bool SharingConflicts(int fd, std::uint32_t access, std::uint32_t share);

}  // namespace hidraw
}  // namespace platform
