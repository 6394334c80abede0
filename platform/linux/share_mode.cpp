#include "platform/linux/share_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/hid_platform.h"

namespace platform {
namespace hidraw {

namespace {

// The bytes of a node's lock space, one for each access a handle has and
// each one it does not share.
enum : off_t { kHasRead = 0, kDeniesRead = 1, kHasWrite = 2, kDeniesWrite = 3 };

// 0 when the byte lock is granted, else the system's error: 32 when someone
// holds a lock in its way.
std::uint32_t LockByte(int fd, short type, off_t at) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return kErrorSuccess;
  return errno == EAGAIN || errno == EACCES ? kErrorSharingViolation : kErrorGenFailure;
}

// Another handle holds the byte.
bool HeldByOthers(int fd, off_t at) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool Conflicts(int fd, bool reads, bool writes, std::uint32_t share) {
  return (reads && HeldByOthers(fd, kDeniesRead)) || (writes && HeldByOthers(fd, kDeniesWrite)) ||
         (!(share & kFileShareRead) && HeldByOthers(fd, kHasRead)) ||
         (!(share & kFileShareWrite) && HeldByOthers(fd, kHasWrite));
}

// Takes the node's exclusive flock, which makes a check and its marks one
// step, if it is free now: 0, else the system's error (32 when anyone holds
// a flock of the node).
std::uint32_t LockNodeNow(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return kErrorSuccess;
  return errno == EWOULDBLOCK ? kErrorSharingViolation : kErrorGenFailure;
}

}  // namespace

std::uint32_t TakeShare(int fd, bool reads, bool writes, std::uint32_t share) {
  const bool sharesRead = share & kFileShareRead, sharesWrite = share & kFileShareWrite;
  if (const std::uint32_t error = LockNodeNow(fd)) return error;
  std::uint32_t error = kErrorSuccess;
  if (Conflicts(fd, reads, writes, share)) error = kErrorSharingViolation;
  const std::pair<bool, off_t> marks[] = {{reads, kHasRead},
                                          {!sharesRead, kDeniesRead},
                                          {writes, kHasWrite},
                                          {!sharesWrite, kDeniesWrite}};
  for (const auto& mark : marks)
    if (!error && mark.first) error = LockByte(fd, F_RDLCK, mark.second);
  ::flock(fd, LOCK_UN);
  return error;
}

bool SharingConflicts(int fd, std::uint32_t access, std::uint32_t share) {
  // The flock an open takes for the moment: held by anyone, the open fails.
  if (LockNodeNow(fd) == kErrorSharingViolation) return true;
  ::flock(fd, LOCK_UN);
  return Conflicts(fd, access & kGenericRead, access & kGenericWrite, share);
}

}  // namespace hidraw
}  // namespace platform
