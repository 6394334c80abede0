// The documents the simulated person scans: the built-in samples, or those
// of a file given with --simulate-documents (orvane-read and orvane-serve).
// Held by tests/orvane-read/documents_file_test.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvane_tools {

struct SampleDocument {
  std::string kind;  // what the display calls it: "a passport"
  std::string text;  // lines, each ended by CR as the reader sends them
};

// The longest document a file may hold, in bytes (line ends included). The
// simulated reader sends one report of 49 text bytes per interrupt interval,
// and the reader object's poll reads for at most about a second: a longer
// document is still joined whole, but over more than one poll.
constexpr std::size_t kMaxDocumentBytes = 4096;

// A bound that no file of documents comes near; a file beyond it is not one.
constexpr std::size_t kMaxDocumentsFileBytes = 1 << 20;

// The sample documents, in the order they are scanned.
const std::vector<SampleDocument>& SampleDocuments();

// The documents of a file for --simulate-documents: one per paragraph, lines
// separated by LF or CR LF, paragraphs by blank lines (empty or only spaces
// and tabs). Every other byte is kept as it is, so damaged and hostile
// documents can be tested. False, with a message, when the content holds no
// document, holds a NUL byte (which the reader's framing cannot carry), or is
// too large to be a file of documents.
bool ParseDocuments(const std::string& content, const std::string& name,
                    std::vector<SampleDocument>* documents, std::string* error);

// Waits until a descriptor has data or its end; false when the run is to stop
// instead.
using WaitReadable = std::function<bool(int fd)>;

// Reads the file and parses it; false with a message when it cannot be read.
// A file that is no regular file (a FIFO, a pipe, a terminal) is read as its
// data comes, up to its end, each wait through `waitReadable` (by default a
// plain wait): when that returns false, so does this, with *stopped set and
// no message. The open itself never waits (a FIFO without a writer).
bool LoadDocuments(const std::string& path, std::vector<SampleDocument>* documents,
                   std::string* error, const WaitReadable& waitReadable = WaitReadable(),
                   bool* stopped = nullptr);

}  // namespace orvane_tools
