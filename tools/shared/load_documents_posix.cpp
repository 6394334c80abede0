// Reading a file of documents on a POSIX system, FIFOs and pipes included.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/shared/documents.h"

namespace orvane_tools {
namespace {

bool PlainWait(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool LoadDocuments(const std::string& path, std::vector<SampleDocument>* documents,
                   std::string* error, const WaitReadable& waitReadable, bool* stopped) {
  if (stopped) *stopped = false;
  const auto cannotRead = [&](int e) {
    *error = "cannot read " + path + ": " + std::strerror(e);
    return false;
  };
  // Not blocking: opening a FIFO would otherwise wait for a writer, and
  // restart that wait after each signal.
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return cannotRead(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return cannotRead(errno);
  const bool waits = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  std::string content;
  char buf[4096];
  // One byte beyond the limit is enough to know the file is too large.
  while (content.size() <= kMaxDocumentsFileBytes) {
    // A FIFO that no writer has opened yet reads as its end; the wait tells
    // that from the end, which it shows only once a writer has come and gone.
    if (waits && !(waitReadable ? waitReadable(fd.get()) : PlainWait(fd.get()))) {
      if (stopped) *stopped = true;
      error->clear();
      return false;
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      return cannotRead(errno);
    }
  }
  return ParseDocuments(content, path, documents, error);
}

}  // namespace orvane_tools
