// The overlapped-read emulation: ReadFile, the waits that complete a pending
// read (WaitForSingleObject on its event, GetOverlappedResult), CancelIo, and
// the file's read steps. A read takes a report already queued at once, else
// stays pending in the kernel's queue until a waiter's poll finds one; a
// cancel takes nothing from the queue. Its rules are those the contract
// tests state (tests/contract/contract_tests.cpp); the Linux-only cases are
// in tests/hidraw/platform_test.cpp. Opening and writing live elsewhere.
#include <fcntl.h>
#include <linux/time_types.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/hidraw_errors.h"
#include "platform/linux/hidraw_objects.h"

namespace OrvaneHID::platform {

using hidraw::ErrorFromIoErrno;
using hidraw::SetStatus;
using hidraw::StatusOf;

namespace {

// The wait's poll is the raw ppoll system call, as the kernel writes the
// time left back into its argument when a signal cuts the wait short (the
// library's wrapper hides that). That leaves out the time the signal's
// handler then runs, so an interrupted wait measures what is left on the
// clock instead (see TimeLeftAfterInterruption).
#ifdef SYS_ppoll_time64
constexpr long kPpoll = SYS_ppoll_time64;  // 32-bit: the 64-bit time layout
#else
constexpr long kPpoll = SYS_ppoll;
#endif

// A wait of ms milliseconds as a poll takes it; nullptr: no limit.
timespec* WaitLimit(std::uint32_t ms, timespec* storage) {
  if (ms == kInfinite) return nullptr;
  storage->tv_sec = static_cast<time_t>(ms / 1000);
  storage->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return storage;
}

// What is left of a wait, in whole milliseconds rounded up: never early.
std::uint32_t MsLeft(const timespec& left) {
  const std::uint64_t ms = static_cast<std::uint64_t>(left.tv_sec) * 1000 +
                           (static_cast<std::uint64_t>(left.tv_nsec) + 999999) / 1000000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kInfinite - 1));
}

bool Elapsed(const timespec* left) { return left && left->tv_sec == 0 && left->tv_nsec == 0; }

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t Ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

// Not below zero: a wait that is over has nothing left.
timespec FromNs(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

}  // namespace

HidrawPlatform::File::~File() {
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
}

void HidrawPlatform::File::FinishLocked(std::uintptr_t status, std::uint32_t count, bool byWaiter) {
  delivered = status == kStatusSuccess && count > 0;
  if (status == kStatusDeviceNotConnected) gone = true;
  pending.overlapped->InternalHigh = count;
  SetStatus(pending.overlapped, status);
  pending.active = false;
  if (pending.event) pending.event->Set();
  pending.event.reset();
  const int others = polling - (byWaiter ? 1 : 0);
  ended += polling;
  polling = 0;
  if (others > 0) WakeWaitersLocked();
}

// A read that ends while other threads than the one ending it (a cancel, a
// close, another waiter) poll for it wakes them. Only then: a read that its
// only waiter completes wakes no one, and costs no system call more. The
// wake stays readable until every waiter of an ended read has left, so
// that one that has yet to reach its poll, while the next read already
// waits, still sees it.
void HidrawPlatform::File::WakeWaitersLocked() {
  waking.notify_all();
  if (woken) return;
  const std::uint64_t one = 1;
  woken = ::write(wake, &one, sizeof(one)) == sizeof(one);
}

void HidrawPlatform::File::LeaveLocked(std::uint64_t read) {
  if (pending.active && serial == read) {
    --polling;
    return;
  }
  if (--ended > 0 || !woken) return;
  std::uint64_t count = 0;
  woken = ::read(wake, &count, sizeof(count)) < 0 && errno != EAGAIN;
  waking.notify_all();
}

bool HidrawPlatform::File::PrepareWakeLocked() {
  if (wake >= 0) return true;
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0 && wake <= STDERR_FILENO) {
    const int high = ::fcntl(wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(wake);
    wake = high;
  }
  return wake >= 0;
}

// Reads one input report in the system's layout: the report ID first, or
// 0 in front of an unnumbered report, which hidraw hands over without it.
// A short report is handed over at the interface's input report length,
// the rest zeros, as the system hands over every report. Returns the bytes
// stored, or -1 with errno set. The caller has seen that the device is
// still there: once it has gone nothing more is read, not even what it sent
// before (hidraw would still hand that over), as the system fails every
// read on a removed device.
ssize_t HidrawPlatform::File::ReadReport(void* buffer) const {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::size_t lead = layout.input.numbered ? 0 : 1;
  const std::size_t length = layout.input.byteLength;
  ssize_t n;
  do {
    n = ::read(fd, out + lead, length - lead);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  if (lead) out[0] = 0;
  std::memset(out + lead + n, 0, length - lead - static_cast<std::size_t>(n));
  return static_cast<ssize_t>(length);
}

int HidrawPlatform::PollForInput(pollfd* fds, int count, timespec* left) {
  __kernel_timespec k{};
  if (left) {
    k.tv_sec = left->tv_sec;
    k.tv_nsec = left->tv_nsec;
  }
  const long r = ::syscall(kPpoll, fds, count, left ? &k : nullptr, nullptr, 0);
  if (left) {
    left->tv_sec = static_cast<time_t>(k.tv_sec);
    left->tv_nsec = static_cast<long>(k.tv_nsec);
  }
  return static_cast<int>(r);
}

void HidrawPlatform::ReadClock(timespec* now) { ::clock_gettime(CLOCK_MONOTONIC, now); }

// The kernel's time left leaves out the handlers a signal ran, so the first
// interruption fixes the deadline by the clock, from what the kernel left,
// and every later one measures against it: a wait ends late by no more than
// the first handler's run, and one that runs as its time runs out.
bool HidrawPlatform::TimeLeftAfterInterruption(timespec* left, std::int64_t* deadlineNs) {
  timespec now{};
  ReadClock(&now);
  if (*deadlineNs < 0)
    *deadlineNs = Ns(now) + Ns(*left);
  else
    *left = FromNs(*deadlineNs - Ns(now));
  return !Elapsed(left);
}

// One poll and, once it shows input, one read per report: the poll's events
// also tell that the device has gone. The same poll watches the file's
// waking descriptor, which a read's end on another thread signals. Each
// read has its number, so that a waiter whose read has ended (and another
// begun) knows it is no longer its read. `read` is the number the caller
// saw when it found the read pending: one cancelled and replaced since is
// over for it, whatever the next read does.
[[gnu::hot]] bool HidrawPlatform::CompletePendingRead(File& file, timespec* left,
                                                      std::uint64_t read) {
  int fd, wake;
  {
    std::lock_guard<std::mutex> lock(file.m);
    if (!file.pending.active || file.serial != read) return true;
    fd = file.fd;
    wake = file.wake;
    ++file.polling;
  }
  std::int64_t deadlineNs = -1;  // fixed at the first interruption
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    pollfd& p = fds[0];
    const int r = PollForInput(fds, 2, left);
    const int pollError = r < 0 ? errno : 0;
    if (pollError == EINTR && (!left || TimeLeftAfterInterruption(left, &deadlineNs))) continue;
    std::unique_lock<std::mutex> lock(file.m);
    const bool ended = !file.pending.active || file.serial != read;
    if (ended || r <= 0) {
      file.LeaveLocked(read);
      // A poll that failed otherwise (no memory, too few descriptors allowed)
      // ends the read with that error: polling again would only spin.
      if (!ended && pollError != 0 && pollError != EINTR)
        file.FinishLocked(StatusFromError(ErrorFromIoErrno(pollError)), 0, false);
      return ended || (pollError != 0 && pollError != EINTR);
    }
    if (PolledAsGone(fd, p.revents)) {
      file.FinishLocked(kStatusDeviceNotConnected, 0, true);
      file.LeaveLocked(read);
      return true;
    }
    if (!(p.revents & POLLIN)) {
      // Only the wake of a read that ended before this one, which its
      // waiters have yet to see: polling again would find it at once. So
      // this waiter waits for them to leave, within its own time.
      const auto over = [&] { return !file.woken || !file.pending.active || file.serial != read; };
      if (!left) {
        file.waking.wait(lock, over);
      } else if (TimeLeftAfterInterruption(left, &deadlineNs)) {
        file.waking.wait_for(lock, std::chrono::nanoseconds(Ns(*left)), over);
      }
      lock.unlock();
      if (left && !TimeLeftAfterInterruption(left, &deadlineNs)) {
        lock.lock();
        file.LeaveLocked(read);
        return !file.pending.active || file.serial != read;
      }
      continue;
    }
    const ssize_t n = file.ReadReport(file.pending.buffer);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
      file.FinishLocked(n >= 0 ? kStatusSuccess : StatusFromError(ErrorFromIoErrno(errno)),
                        n >= 0 ? static_cast<std::uint32_t>(n) : 0, true);
      file.LeaveLocked(read);
      return true;
    }
    if (Elapsed(left)) {
      file.LeaveLocked(read);
      return false;
    }
  }
}

// Starts a read, which completes at once only when a look at the node shows a
// report already queued. A read that follows one that completed with a
// report skips the look and is pending at once, as the system may leave any
// overlapped read: while reports stream, the wait's poll is then the only one
// per report (a look costs a system call and finds nothing queued in the
// usual case).
[[gnu::hot]] bool HidrawPlatform::ReadFile(Handle h, void* buffer, std::uint32_t size,
                                           std::uint32_t* read, Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (read) *read = 0;
  if (!file->reads) return Fail(kErrorAccessDenied);
  if (file->layout.input.byteLength == 0) return Fail(kErrorInvalidFunction);  // no input reports
  if (size < file->layout.input.byteLength) return Fail(kErrorInvalidUserBuffer);
  auto event = FindEventOf(overlapped);
  std::unique_lock<std::mutex> lock(file->m);
  if (file->pending.active) return Fail(kErrorInvalidParameter);  // one read at a time
  // A read that no cancel could wake is not started: the system refuses
  // a request it has no resources for.
  if (!file->PrepareWakeLocked()) return Fail(kErrorNoSystemResources);

  ssize_t n = -1;
  int error = EAGAIN;
  if (file->gone) {
    error = ENODEV;
  } else if (!file->overlapped || !file->delivered) {
    pollfd p{file->fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r > 0 && PolledAsGone(file->fd, p.revents)) {
      file->gone = true;
      error = ENODEV;
    } else if (r != 0) {
      n = file->ReadReport(buffer);
      error = n < 0 ? errno : 0;
    }
  }
  file->delivered = n > 0;

  if (n < 0 && error == EAGAIN) {
    // Nothing queued yet: the read waits in the kernel's queue.
    if (event) {
      event->Reset();
      std::lock_guard<std::mutex> eventLock(event->m);
      event->source = file;
    }
    file->pending = File::Pending{true, buffer, size, overlapped, std::move(event)};
    ++file->serial;
    if (overlapped) {
      overlapped->InternalHigh = 0;
      SetStatus(overlapped, kStatusPending);
    } else {
      // A synchronous handle waits here for the report.
      File::Pending& p = file->pending;
      Overlapped local{};
      p.overlapped = &local;
      const std::uint64_t mine = file->serial;
      lock.unlock();
      CompletePendingRead(*file, nullptr, mine);
      if (read) *read = static_cast<std::uint32_t>(local.InternalHigh);
      return local.Internal == kStatusSuccess ? true : Fail(ErrorFromStatus(local.Internal));
    }
    return Fail(kErrorIoPending);
  }
  if (n < 0) {
    const std::uint32_t code = ErrorFromIoErrno(error);
    if (code == kErrorDeviceNotConnected) file->gone = true;
    if (overlapped) SetStatus(overlapped, StatusFromError(code));
    return Fail(code);
  }
  if (read) *read = static_cast<std::uint32_t>(n);
  if (overlapped) {
    overlapped->InternalHigh = static_cast<std::uintptr_t>(n);
    SetStatus(overlapped, kStatusSuccess);
  }
  if (event) event->Set();
  return true;
}

[[gnu::hot]] std::uint32_t HidrawPlatform::WaitForSingleObject(Handle object,
                                                               std::uint32_t milliseconds) {
  auto event = Find<Event>(object);
  if (!event) {
    Fail(kErrorInvalidHandle);
    return kWaitFailed;
  }
  if (event->TryTake()) return kWaitObject0;
  std::shared_ptr<File> source;
  {
    std::lock_guard<std::mutex> lock(event->m);
    source = event->source.lock();
  }
  bool drives = false;
  std::uint64_t read = 0;
  if (source) {
    std::lock_guard<std::mutex> lock(source->m);
    drives = source->pending.active && source->pending.event == event;
    read = source->serial;
  }
  if (drives) {
    timespec storage{};
    timespec* left = WaitLimit(milliseconds, &storage);
    if (!CompletePendingRead(*source, left, read)) return kWaitTimeout;
    if (event->TryTake()) return kWaitObject0;
    // Another waiter took the completion's signal: this one waits on for
    // the rest, as on any event.
    return event->TakeFor(left ? MsLeft(*left) : kInfinite) ? kWaitObject0 : kWaitTimeout;
  }
  return event->TakeFor(milliseconds) ? kWaitObject0 : kWaitTimeout;
}

[[gnu::hot]] bool HidrawPlatform::GetOverlappedResult(Handle h, Overlapped* overlapped,
                                                      std::uint32_t* transferred, bool wait) {
  // A completed read needs only its handle checked, a pending one the file.
  if (overlapped && StatusOf(overlapped) != kStatusPending) {
    if (!Holds<File>(h)) return Fail(kErrorInvalidHandle);
  } else {
    auto file = Find<File>(h);
    if (!file) return Fail(kErrorInvalidHandle);
    if (!overlapped) return Fail(kErrorInvalidParameter);
    bool mine;
    std::uint64_t read;
    {
      std::lock_guard<std::mutex> lock(file->m);
      mine = file->pending.active && file->pending.overlapped == overlapped;
      read = file->serial;
    }
    // A query that does not wait looks at the queue once: the system
    // completes a read in the background as soon as a report is there.
    timespec none{};
    if (mine && !CompletePendingRead(*file, wait ? nullptr : &none, read))
      return Fail(kErrorIoIncomplete);
  }
  const std::uintptr_t status = StatusOf(overlapped);
  if (status == kStatusPending) return Fail(kErrorIoIncomplete);
  if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
  if (status == kStatusSuccess) return true;
  return Fail(ErrorFromStatus(status));
}

bool HidrawPlatform::CancelIo(Handle h) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(file->m);
  // The report a cancelled read would have taken stays queued for the next.
  if (file->pending.active) file->FinishLocked(kStatusCancelled, 0, false);
  return true;
}

}  // namespace OrvaneHID::platform
