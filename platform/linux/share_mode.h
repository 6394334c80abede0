// Windows share modes over hidraw nodes, across handles and processes.
//
// Each open handle marks the node with shared byte-range locks (open file
// description locks, fcntl F_OFD_SETLK, so they go with the handle's close and
// follow its descriptor into a forked child) on one byte of the node's lock
// space for each access it has and each access it does not share. An open is
// refused with error 32 when it wants an access that a holder does not share,
// or does not share one that a holder has. The check and the marking are one
// step under an exclusive flock of the node, which each opener holds only for
// that moment: a busy flock is tried again for a few milliseconds, so that
// openers arriving together all get their turn. No other lock is waited for.
// A lock that another program holds on the node (a flock, still held after
// those few milliseconds, or a byte-range lock on the bytes the marks use
// that is in the open's way) means the node is held; a lock on other bytes
// goes unseen.
#pragma once

#include <cstdint>

namespace OrvaneHID::platform {
namespace hidraw {

// Marks the node open on fd as held with these accesses and share mode: 0
// when the open may have the node, else the system's error (32 when another
// holder is in the way). Shared locks need a readable descriptor, so fd is
// open for reading even when the handle only writes.
std::uint32_t TakeShare(int fd, bool reads, bool writes, std::uint32_t share);

// The same check as TakeShare, leaving no mark: whether such an open would be
// granted now.
std::uint32_t CheckShare(int fd, bool reads, bool writes, std::uint32_t share);

}  // namespace hidraw
}  // namespace OrvaneHID::platform
