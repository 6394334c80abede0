#include "tools/orvane-read/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace orvane_read {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes fd itself.
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return true;
}

void InstallStopHandlers() {
  for (const int sig : kStopSignals) {
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
        before.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

const volatile std::sig_atomic_t* StopRequested() { return &g_stop; }

bool WaitReadableUnlessStopped(int fd) {
  const sigset_t stops = StopSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  pollfd p{fd, POLLIN, 0};
  // ppoll lets the signals in only while it waits, so none slips in between
  // the look at the flag and the wait.
  while (!g_stop && ppoll(&p, 1, nullptr, &before) < 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return !g_stop;
}

namespace {

// Waits until fd takes a write, or until a stop is asked: false then (and
// errno EINTR). After a stop it only looks: what can still be written is.
bool WaitWritableUnlessStopped(int fd) {
  const sigset_t stops = StopSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  pollfd p{fd, POLLOUT, 0};
  const timespec now{0, 0};
  int ready = -1;
  for (;;) {
    const bool stopped = g_stop != 0;
    ready = ppoll(&p, 1, stopped ? &now : nullptr, &before);
    if (ready >= 0 || errno != EINTR) break;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (ready == 0) {
    errno = EINTR;
    return false;
  }
  // An error or hang-up shows at the write, with its errno.
  return true;
}

// Where a stream's bytes go. A pipe or FIFO gets a file description of its
// own, opened non-blocking: the shared one keeps its flags, and a write that
// would wait says so (EAGAIN) instead. A pipe's POLLOUT waits for a free
// page, stricter than a write that fills the last one, so it is asked only
// after EAGAIN. Anything else that can wait (a terminal, a socket) is polled
// first and given at most PIPE_BUF bytes at a time.
struct Target {
  std::FILE* stream = nullptr;
  int fd = -1;           // the descriptor the stream was made on
  int ownFd = -1;        // the non-blocking description, or -1
  bool mayWait = false;  // not a regular file or block device
};
Target g_targets[4];  // stdout and stderr, made once each

Target MakeTarget(int fd) {
  Target t;
  t.fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    t.mayWait = true;
    return t;
  }
  t.mayWait = !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  if (S_ISFIFO(st.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    t.ownFd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  return t;
}

bool WriteNonBlocking(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      if (!WaitWritableUnlessStopped(fd)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WritePolled(const Target& t, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t chunk = size;
    if (t.mayWait) {
      if (!WaitWritableUnlessStopped(t.fd)) return false;
      chunk = std::min<std::size_t>(size, PIPE_BUF);
    }
    const ssize_t n = write(t.fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t CookieWrite(void* cookie, const char* data, std::size_t size) {
  const Target& t = *static_cast<const Target*>(cookie);
  const bool written =
      t.ownFd >= 0 ? WriteNonBlocking(t.ownFd, data, size) : WritePolled(t, data, size);
  // A short count is the stream's error; errno says why.
  return written ? static_cast<ssize_t>(size) : 0;
}

}  // namespace

std::FILE* OpenStopAwareStream(int fd, bool lineBuffered) {
  Target* slot = nullptr;
  for (Target& t : g_targets)
    if (!t.stream && !slot) slot = &t;
  if (!slot) return nullptr;
  *slot = MakeTarget(fd);
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  slot->stream = fopencookie(slot, "w", io);
  if (!slot->stream) return nullptr;
  if (lineBuffered) setvbuf(slot->stream, nullptr, _IOLBF, BUFSIZ);
  return slot->stream;
}

int DescriptorOf(std::FILE* stream) {
  for (const Target& t : g_targets)
    if (t.stream == stream) return t.fd;
  return fileno(stream);
}

}  // namespace orvane_read
