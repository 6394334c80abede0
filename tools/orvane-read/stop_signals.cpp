#include "tools/orvane-read/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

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

bool MayBlock(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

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

// The streams OpenStopAwareStream made, with their descriptors: stdout and
// stderr, made once each.
struct MadeStream {
  std::FILE* stream;
  int fd;
};
MadeStream g_made[4] = {};

ssize_t CookieWrite(void* cookie, const char* data, std::size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  // A short count is the stream's error; errno says why.
  return WriteUnlessStopped(fd, data, size) ? static_cast<ssize_t>(size) : 0;
}

}  // namespace

bool WriteUnlessStopped(int fd, const char* data, std::size_t size) {
  const bool mayBlock = MayBlock(fd);
  while (size > 0) {
    std::size_t chunk = size;
    if (mayBlock) {
      if (!WaitWritableUnlessStopped(fd)) return false;
      chunk = std::min<std::size_t>(size, PIPE_BUF);
    }
    const ssize_t n = write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::FILE* OpenStopAwareStream(int fd, bool lineBuffered) {
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  std::FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", io);
  if (!stream) return nullptr;
  if (lineBuffered) setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  for (MadeStream& made : g_made) {
    if (made.stream) continue;
    made = {stream, fd};
    break;
  }
  return stream;
}

int DescriptorOf(std::FILE* stream) {
  for (const MadeStream& made : g_made)
    if (made.stream == stream) return made.fd;
  return fileno(stream);
}

}  // namespace orvane_read
