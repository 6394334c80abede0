// orvane-read's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane_read {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,        // an unexpected failure of the reader
  kExitUsage = 2,          // a bad command line
  kExitNoReader = 3,       // no reader found
  kExitOpenFailed = 4,     // the reader was found but did not open or become ready
  kExitReaderLost = 5,     // the reader went away while reading
  kExitNoAccess = 6,       // the reader is there, but this user may not open it
  kExitOutputClosed = 7,   // the output could not be written (closed pipe, full disk)
  kExitDocumentsFile = 8,  // --simulate-documents: the file is unreadable or malformed
};

struct Options {
  bool simulate = false;
  bool autoDisable = false;
  bool visibleLight = false;
  bool json = false;
  bool help = false;
  bool version = false;
  bool list = false;    // list the reader's interfaces and whether they open
  bool mrz = false;     // print the zone's fields
  bool verify = false;  // good read only for a zone whose check digits all hold
  bool trace = false;   // the component's trace on stderr
  // Deliver a document after 100 ms of silence, not at its lead-out.
  bool waitForSilence = false;
  // The simulated reader scans these documents instead of its samples
  // (implies --simulate).
  std::string documentsFile;
  // 0: no limit.
  std::uint64_t count = 0;
  // For tests of the tool itself: the simulated reader on a virtual clock,
  // and a simulated unplug after that many documents (0: never).
  bool virtualTime = false;
  std::uint64_t unplugAfter = 0;
};

// Parses argv[1..]. On failure returns false with a message for the user.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

std::string UsageText(const std::string& program);

}  // namespace orvane_read
