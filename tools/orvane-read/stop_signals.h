// Ctrl-C, SIGTERM and SIGHUP as requests to stop the run, and the start of
// the process as the tool needs it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>

namespace orvane_read {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens later takes one of their numbers and receives what
// is meant for the terminal. It is opened the wrong way round (write-only on
// 0, read-only on 1 and 2): a write to a closed output then fails (EBADF),
// so that a document nobody can receive is not reported as delivered. False
// when /dev/null cannot be opened.
bool OpenClosedStandardDescriptors();

// Installs the stop handlers for SIGINT, SIGTERM and SIGHUP. A signal that
// was ignored when the tool started stays ignored: nohup ignores SIGHUP, and
// a shell ignores SIGINT in its background jobs, on purpose.
void InstallStopHandlers();

// Set once a stop was asked.
const volatile std::sig_atomic_t* StopRequested();

// Waits until fd has data or its end, or until a stop is asked: false then.
// A stop asked just before the wait is not missed: the signals are held back
// until the wait itself lets them in.
bool WaitReadableUnlessStopped(int fd);

// A stream on fd whose writes a stop signal ends even while fd cannot take
// more (a pipe whose reader stalled): the write then fails with EINTR. Once a
// stop was asked, it writes only what fd takes at once. Line-buffered if
// `lineBuffered`, else fully. Null if it cannot be made.
std::FILE* OpenStopAwareStream(int fd, bool lineBuffered);

// The descriptor a stream writes to: fileno, which a stream from
// OpenStopAwareStream does not have, or the one it was made on.
int DescriptorOf(std::FILE* stream);

}  // namespace orvane_read
