// orvane-serve's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane_serve {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,        // the service could not start (address in use, ...)
  kExitUsage = 2,          // a bad command line
  kExitDocumentsFile = 8,  // --simulate-documents: as orvane-read
};

constexpr std::uint16_t kDefaultPort = 24780;
constexpr std::uint32_t kDefaultPageKeepSeconds = 10;

struct Options {
  bool help = false;
  bool version = false;
  bool service = false;  // run for the service manager (Windows)
  bool simulate = false;
  std::string documentsFile;  // implies simulate
  bool verify = false;
  bool visibleLight = false;
  bool trace = false;  // the component's trace to stderr, as orvane-read --trace
  bool waitForSilence = false;  // take a document after 100 ms of silence
  // 0: documents are answered at once by the policy and clients' answers are
  // refused; otherwise clients may answer within this many milliseconds.
  std::uint32_t answerTimeoutMs = 0;
  std::string listen = "127.0.0.1";
  std::uint16_t port = kDefaultPort;  // 0: any free port (for tests)
  std::vector<std::string> allowOrigins;
  bool requireOrigin = false;
  std::uint32_t maxClients = 32;
  std::uint32_t maxMessageBytes = 4096;  // a client's message
  std::uint32_t maxQueue = 64;           // messages waiting for one client
  // How long the service's page shows a document once it is answered.
  std::uint32_t pageKeepSeconds = kDefaultPageKeepSeconds;
  // The metrics' listener, "ADDRESS:PORT"; empty: none. Sources allowed to
  // scrape it (addresses, CIDR blocks); empty: loopback.
  std::string metricsListen;
  std::vector<std::string> metricsAllow;
  // For tests: the simulated reader on a virtual clock (its own waits take no
  // time), unplugged after that many documents and plugged in again after
  // replugAfterMs, and enabled only once that many clients are connected.
  bool virtualTime = false;
  std::uint64_t unplugAfter = 0;
  std::uint32_t replugAfterMs = 1000;
  std::uint32_t enableAtClients = 1;
  // For the watchdog's test: the reader's thread stops turning that many
  // milliseconds after it starts (0: never), as a blocked call would.
  std::uint32_t stallAfterMs = 0;
  // For tests, whose own sockets share the process's descriptors: the room
  // for unfinished connections (0: from the descriptors, UnfinishedPlaces).
  std::size_t unfinishedPlaces = 0;
};

// Parses argv[1..]; false with a message for the user.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

std::string UsageText(const std::string& program);

}  // namespace orvane_serve
