// Reading a file of documents on Windows. No FIFOs there: a file or a pipe
// is read to its end, so `waitReadable` is never needed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/shared/documents.h"

namespace orvane_tools {

bool LoadDocuments(const std::string& path, std::vector<SampleDocument>* documents,
                   std::string* error, const WaitReadable&, bool* stopped) {
  if (stopped) *stopped = false;
  const auto cannotRead = [&](int e) {
    *error = "cannot read " + path + ": " + std::strerror(e);
    return false;
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return cannotRead(errno);
  std::string content;
  char buf[4096];
  // One byte beyond the limit is enough to know the file is too large.
  while (content.size() <= kMaxDocumentsFileBytes) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    content.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return cannotRead(errno ? errno : EIO);
      break;
    }
  }
  return ParseDocuments(content, path, documents, error);
}

}  // namespace orvane_tools
