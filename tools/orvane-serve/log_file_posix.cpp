// The log's files on POSIX systems (where the service logs to stderr, which
// systemd keeps; the tests run the log's rotation here).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/orvane-serve/log_file.h"

namespace orvane_serve {

LogFileSystem PlatformLogFiles(const std::string&) {
  LogFileSystem files;
  files.open = [](const std::string& path, std::string* error) {
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link; O_APPEND puts
    // each write at the file's current end.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      *error = path + ": " + std::strerror(errno);
      return -1;
    }
    struct stat st;
    // Asked of the descriptor, not the path, so the file checked is the one written to. A second
    // hard link makes st_nlink 2, which is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      *error = path + ": not a plain file of its own: refused";
      close(fd);
      return -1;
    }
    return fd;
  };
  files.same = [](const std::string& path, int fd) {
    struct stat named, open;
    // Inode numbers are unique only within a device, so both must match. A deleted log fails stat,
    // and the false makes EndBatch reopen it.
    return stat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  };
  files.move = [](const std::string& from, const std::string& to, std::string* error) {
    // Replaces an older copy in one step. The open descriptor follows the renamed file, so Rotate
    // can still write there if no new log opens.
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
  };
  files.report = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  return files;
}

}  // namespace orvane_serve
