// The service's lines for stderr, written by a thread of their own: a reader
// of stderr that stops reading (a stalled log collector, a full pipe) must
// not stop the reader's thread or the network's. Lines that do not fit the
// queue are dropped and counted; nothing that logs ever waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/orvane-serve/log_file.h"

namespace orvane_serve {

class LogQueue {
 public:
  // The one for stderr; never destroyed, since its writer may be stuck in a
  // write when the process ends.
  static LogQueue& Stderr() {
    static LogQueue* const queue = new LogQueue;
    return *queue;
  }

  void Write(std::string text) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->lines.size() >= kCapacity) {
        ++state_->dropped;
        return;
      }
      state_->lines.push_back(std::move(text));
    }
    state_->ready.notify_one();
  }

  // The whole line, however long: a cut one would lose its newline too.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
  }
  void VPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0))) {
    va_list measure;
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line;
    if (size > 0) {
      line.resize(static_cast<std::size_t>(size) + 1);
      std::vsnprintf(&line[0], line.size(), format, args);
      line.resize(static_cast<std::size_t>(size));
    }
    Write(std::move(line));
  }

  // Where the lines go from now on instead of stderr (a log file, for a
  // program without a console); the caller keeps `file`, open, for as long as
  // the process runs.
  void SetOutput(LogFile* file) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->file = file;
  }

  // A stream whose writes go to the queue (for code that prints to a FILE),
  // or the output itself where the C library cannot make one.
  std::FILE* Stream() {
#ifdef __GLIBC__
    static std::FILE* const stream = [this] {
      cookie_io_functions_t io{};
      io.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
        static_cast<LogQueue*>(self)->Write(std::string(data, size));
        return static_cast<ssize_t>(size);
      };
      std::FILE* f = fopencookie(this, "w", io);
      if (f) setvbuf(f, nullptr, _IOLBF, 0);
      return f ? f : stderr;
    }();
    return stream;
#else
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->file ? state_->file->Stream() : state_->out;
#endif
  }

  // Gives the writer up to `limit` to write what is queued (at the end).
  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait_for(lock, limit,
                          [this] { return state_->lines.empty() && !state_->writing; });
  }

 private:
  static constexpr std::size_t kCapacity = 256;

  struct State {
    std::mutex mutex;
    std::condition_variable ready, idle;
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    bool writing = false;
    std::FILE* out = stderr;
    LogFile* file = nullptr;  // instead of `out`
  };

 public:
  // Its writer outlives it (for the tests' own queues).
  LogQueue() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { WriteAll(*state); }).detach();
  }

 private:
  static void WriteAll(State& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      s.idle.notify_all();
      s.ready.wait(lock, [&s] { return !s.lines.empty(); });
      std::deque<std::string> lines;
      lines.swap(s.lines);
      const std::size_t dropped = s.dropped;
      s.dropped = 0;
      std::FILE* const out = s.out;
      LogFile* const file = s.file;
      s.writing = true;
      lock.unlock();
      const auto put = [out, file](const std::string& text) {
        if (file)
          file->Write(text);
        else
          std::fputs(text.c_str(), out);
      };
      if (dropped)
        put("orvane-serve: " + std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
            " dropped: the log's output did not keep up\n");
      for (const std::string& line : lines) put(line);
      // A stderr that is a file or a pipe can be fully buffered (so under
      // Wine): without this a supervisor would see no line until exit.
      if (file)
        file->EndBatch();
      else
        std::fflush(out);
      lock.lock();
      s.writing = false;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvane_serve
