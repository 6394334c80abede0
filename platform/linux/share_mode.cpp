#include "platform/linux/share_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/hid_platform.h"

namespace OrvaneHID::platform {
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
// step: 0, else the system's error (32 when a flock of the node is held).
// Another opener holds it for a moment only, so a busy flock is tried again
// for at most kStepTries * kStepPause (about 6 ms in all); one still held
// after that is another program's, and the node counts as held, promptly.
std::uint32_t LockNodeStep(int fd) {
  constexpr int kStepTries = 40;
  constexpr timespec kStepPause{0, 150000};
  for (int tries = 1;; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return kErrorSuccess;
    if (errno != EWOULDBLOCK) return kErrorGenFailure;
    if (tries == kStepTries) return kErrorSharingViolation;
    ::nanosleep(&kStepPause, nullptr);
  }
}

}  // namespace

std::uint32_t TakeShare(int fd, bool reads, bool writes, std::uint32_t share) {
  const bool sharesRead = share & kFileShareRead, sharesWrite = share & kFileShareWrite;
  if (const std::uint32_t error = LockNodeStep(fd)) return error;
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

std::uint32_t CheckShare(int fd, bool reads, bool writes, std::uint32_t share) {
  if (const std::uint32_t error = LockNodeStep(fd)) return error;
  const bool conflicts = Conflicts(fd, reads, writes, share);
  ::flock(fd, LOCK_UN);
  return conflicts ? kErrorSharingViolation : kErrorSuccess;
}

}  // namespace hidraw
}  // namespace OrvaneHID::platform
