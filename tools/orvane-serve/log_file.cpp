#include "tools/orvane-serve/log_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane_serve {
namespace {

// Writers on other threads print to the stream directly: a move swaps the
// descriptor under them only between their writes.
#ifdef _WIN32
void Lock(std::FILE* stream) { _lock_file(stream); }
void Unlock(std::FILE* stream) { _unlock_file(stream); }
#else
void Lock(std::FILE* stream) { flockfile(stream); }
void Unlock(std::FILE* stream) { funlockfile(stream); }
#endif

// The file's own size after a flush: it counts what was printed to the
// stream directly, and the CRs a text-mode stream adds.
long long FileSize(std::FILE* stream) {
#ifdef _WIN32
  const long long size = _filelengthi64(_fileno(stream));
  return size < 0 ? 0 : size;
#else
  struct stat st;
  return fstat(fileno(stream), &st) == 0 ? st.st_size : 0;
#endif
}

}  // namespace

LogFile::LogFile(std::string path, long long rotateBytes, LogFileSystem files)
    : path_(std::move(path)),
      rotateBytes_(rotateBytes),
      files_(std::move(files)),
      rotateAt_(rotateBytes) {}

LogFile::~LogFile() {
  if (stream_) std::fclose(stream_);
}

bool LogFile::Open(std::string* error) {
  const int fd = files_.open(path_, error);
  if (fd < 0) return false;
  stream_ = fdopen(fd, "a");
  if (!stream_) {
    *error = path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  size_ = FileSize(stream_);
  if (size_ >= rotateAt_) Rotate();
  return true;
}

void LogFile::Write(const std::string& text) { std::fputs(text.c_str(), stream_); }

void LogFile::EndBatch() {
  // Before the flush, so that what the batch still holds goes to the new file.
  if (files_.same && !files_.same(path_, fileno(stream_))) Reopen();
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    const int failure = errno;
    std::clearerr(stream_);
    // Once: a log that cannot be written would otherwise report every line.
    if (!failureReported_)
      files_.report("orvane-serve: the log " + path_ + " cannot be written (" +
                    std::strerror(failure) + "); its lines are lost");
    failureReported_ = true;
  }
  size_ = FileSize(stream_);
  if (size_ >= rotateAt_) Rotate();
}

void LogFile::Say(const std::string& line) {
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
  size_ = FileSize(stream_);
}

// Points the stream's descriptor at a file opened anew at the path.
bool LogFile::Replace(std::string* error) {
  const int fd = files_.open(path_, error);
  if (fd < 0) return false;
  if (dup2(fd, fileno(stream_)) < 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

// The log was deleted or renamed away: what follows would go to a file no
// one can find. Tried again after each batch until it can be made.
void LogFile::Reopen() {
  std::string error;
  Lock(stream_);
  if (Replace(&error)) {
    reopenReported_ = false;
    rotateAt_ = rotateBytes_;
    Say("orvane-serve: the log was deleted or renamed away, and made again\n");
  } else if (!reopenReported_) {
    files_.report("orvane-serve: the log " + path_ + " is gone and cannot be made again (" + error +
                  "); its lines are lost");
    reopenReported_ = true;
  }
  Unlock(stream_);
}

void LogFile::Rotate() {
  const std::string old = path_ + ".old";
  std::string error;
  Lock(stream_);
  std::fflush(stream_);
  if (!files_.move(path_, old, &error)) {
    Say("orvane-serve: the log could not be moved to " + old + " (" + error +
        "); it goes on in this file\n");
    // Tried again when as much more has been written.
    rotateAt_ = size_ + rotateBytes_;
    Unlock(stream_);
    return;
  }
  if (!Replace(&error)) {
    Say("orvane-serve: a new log could not be opened (" + error + "); it goes on in " + old + "\n");
    rotateAt_ = size_ + rotateBytes_;
    Unlock(stream_);
    return;
  }
  size_ = 0;
  rotateAt_ = rotateBytes_;
  Unlock(stream_);
}

}  // namespace orvane_serve
