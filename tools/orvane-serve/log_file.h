// The service's log as a file of its own (a Windows service has no console):
// appended to, and moved aside to one older copy, NAME.old, whenever it passes
// a size, checked after each batch of lines, and made again when deleted or
// renamed away. The stream stays the same FILE across a move, since other
// threads may hold it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace orvane_serve {

// What the log needs of the platform.
struct LogFileSystem {
  // A descriptor of `path` to append to, created if absent; -1 with *error
  // when it cannot be opened, or is not a plain file of its own (a link).
  std::function<int(const std::string& path, std::string* error)> open;
  // Whether `path` still names the file open on `fd` (false once the log has
  // been deleted or renamed away under the service).
  std::function<bool(const std::string& path, int fd)> same;
  // Moves `from` over `to`; false with *error.
  std::function<bool(const std::string& from, const std::string& to, std::string* error)> move;
  // Says `text` where an administrator may see it when the log cannot (the
  // system's event log, a debugger, stderr).
  std::function<void(const std::string& text)> report;
};

// The platform's own; `source` names the program in what it reports.
LogFileSystem PlatformLogFiles(const std::string& source);

class LogFile {
 public:
  LogFile(std::string path, long long rotateBytes, LogFileSystem files);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file, moving it aside first when it is already past the size;
  // false with *error.
  bool Open(std::string* error);
  // The open stream (for code that prints to a FILE); nullptr before Open.
  std::FILE* Stream() const { return stream_; }
  // One line, or part of one, of the batch that EndBatch ends.
  void Write(const std::string& text);
  // Flushes the batch; reports the first failure to write, once; opens the
  // path again when it no longer names the file; moves the file aside once it
  // has passed the size.
  void EndBatch();

 private:
  void Rotate();
  void Reopen();
  bool Replace(std::string* error);
  void Say(const std::string& line);

  const std::string path_;
  const long long rotateBytes_;
  LogFileSystem files_;
  std::FILE* stream_ = nullptr;
  long long size_ = 0;
  long long rotateAt_;
  bool failureReported_ = false;
  bool reopenReported_ = false;
};

}  // namespace orvane_serve
