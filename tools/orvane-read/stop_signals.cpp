#include "tools/orvane-read/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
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

}  // namespace orvane_read
