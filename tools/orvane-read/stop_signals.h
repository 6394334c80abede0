// Ctrl-C, SIGTERM and SIGHUP as requests to stop the run, and the start of
// the process as the tool needs it.
#pragma once

#include <csignal>

namespace orvane_read {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens later takes one of their numbers and receives what
// is meant for the terminal. False when /dev/null cannot be opened.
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

}  // namespace orvane_read
