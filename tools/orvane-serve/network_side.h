// The network's side of the service: HTTP and WebSocket on Boost.Beast. It
// learns about the reader only through the outbox calls, which it moves onto
// the hub's strand, and talks back only through the inbox. The hub, the
// WebSocket and the HTTP sessions have a file each (network_hub.h,
// ws_session.h, http_session.h). Behaviour: tests/orvane-serve/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/orvane-serve/http_rules.h"
#include "tools/orvane-serve/link.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/metrics.h"

namespace orvane_serve {

struct NetworkConfig {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> allowOrigins;
  bool requireOrigin = false;
  std::uint32_t maxClients = 32;
  std::uint32_t maxMessageBytes = 4096;
  std::uint32_t maxQueue = 64;
  StatusInfo status;                   // answering, time-out, verify: what the status tells
  std::uint32_t pageKeepSeconds = 10;  // an answered document on the service's page
  bool log = true;  // one line on stderr per client and per change; never a document
  // Counts the refused connections; none: not counted.
  Metrics* metrics = nullptr;
  std::size_t unfinishedPlaces = kUnfinishedConnections;  // the IdleGate's
};

// How many processors this process may run on (its affinity, not the machine's).
unsigned UsableProcessors();

// How many threads run the network side: enough to write to many clients at
// once, few enough for a small machine.
unsigned NetworkThreads();

class NetworkSide final : public ReaderOutbox {
 public:
  NetworkSide(const NetworkConfig& config, ReaderInbox& inbox);
  ~NetworkSide() override;
  NetworkSide(const NetworkSide&) = delete;
  NetworkSide& operator=(const NetworkSide&) = delete;

  // Binds and listens; false with a message when it cannot.
  bool Listen(std::string* error);
  std::uint16_t Port() const;
  bool OnIpv6Loopback() const;  // on ::1 too, beside 127.0.0.1

  // Runs on the calling thread until Stop; SIGINT and SIGTERM stop it too
  // when `signals` is set.
  void Run(bool signals);
  void Stop();  // any thread

  // ReaderOutbox: any thread.
  void Status(ReaderStatus status) override;
  void WhyAbsent(std::string reason) override;
  void Document(std::uint64_t number, std::string message, bool awaitingAnswer) override;
  void Answered(std::uint64_t number, std::string message) override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane_serve
