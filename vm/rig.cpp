/*
 * Reports check results and talks to the gadget reader through two paths: commands go out as lines
 * on the control path, and their effects are found by rereading the log. The byte offset mark_
 * ties the two together. Call Mark before sending a command, so that Wait and LastState(true)
 * cannot be satisfied by older lines. StateField ignores the mark and reads the whole log.
 */
#include "vm/rig.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace rig {

bool Check(const std::string& name, bool ok, const std::string& why) {
  if (ok)
    std::printf("vm-check: PASS %s\n", name.c_str());
  else
    std::printf("vm-check: FAIL %s: %s\n", name.c_str(), why.c_str());
  std::fflush(stdout);
  return ok;
}

std::uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

Gadget::Gadget()
    : control_(Env("ORVANE_GADGET_CONTROL", "/tmp/gadget.ctl")),
      log_(Env("ORVANE_GADGET_LOG", "/tmp/gadget.log")) {
  Mark();
}

bool Gadget::Send(const std::string& command) {
  // With O_NONBLOCK, opening a FIFO that nobody reads fails at once, so Send returns false instead
  // of hanging.
  const int fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = command + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

bool Gadget::Scan(const std::string& document) {
  std::string hex;
  char b[4];
  for (unsigned char c : document) {
    std::snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  return Send("scan " + hex);
}

void Gadget::Mark() {
  std::ifstream in(log_, std::ios::ate);
  // A log that cannot be opened yet gives 0, so everything later written to it counts.
  mark_ = in ? static_cast<long>(in.tellg()) : 0;
}

bool Gadget::Wait(const std::string& text, std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // Reopened each round to see appended lines; the deadline is tested afterwards, so a timeout
    // of 0 still looks once.
    std::ifstream in(log_);
    in.seekg(mark_);
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string Gadget::LastState(bool sinceMark) {
  std::ifstream in(log_);
  if (sinceMark) in.seekg(mark_);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(" state ") != std::string::npos) last = line.substr(line.find("state "));
  return last;
}

int Gadget::StateField(const std::string& name) {
  const std::string state = " " + LastState(false) + " ";
  const auto at = state.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  // Skips the space, the name and the "=": 7 characters for "beeps", so " beeps=3 " gives 3.
  return std::atoi(state.c_str() + at + name.size() + 2);
}

}  // namespace rig
