// orvane-serve as a whole: the reader's thread and the network's, joined by
// the inbox and the outbox. Held by tests/orvane-serve/service_test.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/orvane-serve/link.h"
#include "tools/orvane-serve/metrics.h"
#include "tools/orvane-serve/metrics_listener.h"
#include "tools/orvane-serve/network_side.h"
#include "tools/orvane-serve/options.h"
#include "tools/shared/simulation.h"

namespace orvane_serve {

class Service {
 public:
  // The simulated reader's display goes to `display`; the service's own lines
  // to stderr when `log` is set.
  explicit Service(const Options& options, std::FILE* display = stderr, bool log = true);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called on the reader's thread at each DataEvent (for the benchmark).
  void SetOnDataEvent(std::function<void(std::uint64_t)> f) { onDataEvent_ = std::move(f); }

  // Listens and starts the reader's thread; false with a message and the
  // exit code when it cannot.
  bool Start(std::string* error, int* exitCode);
  std::uint16_t Port() const { return network_.Port(); }
  bool OnIpv6Loopback() const { return network_.OnIpv6Loopback(); }
  // With --metrics-listen: where the metrics are (0 without).
  std::uint16_t MetricsPort() const { return metricsListener_ ? metricsListener_->Port() : 0; }
  Metrics& GetMetrics() { return metrics_; }

  // Serves on the calling thread until Stop (or, with `signals`, SIGINT,
  // SIGTERM or SIGHUP); the reader is closed before it returns.
  void Run(bool signals);
  void Stop() { network_.Stop(); }

 private:
  void ReaderThread();
  void RunSimulated();

  const Options options_;
  std::FILE* display_;
  std::vector<orvane_tools::SampleDocument> documents_;
  ReaderInbox inbox_;
  Metrics metrics_;  // before the sides, which count into it
  NetworkSide network_;
  std::unique_ptr<MetricsListener> metricsListener_;
  std::thread reader_;
  std::function<void(std::uint64_t)> onDataEvent_;
};

// "PROGRAM: listening on http://ADDRESS:PORT/ (documents: ...)\n", the
// line that says the service is up and where (`ipv6Loopback`: on
// http://[::1]:PORT/ too).
std::string ListeningLine(const std::string& program, const Options& options, std::uint16_t port,
                          bool ipv6Loopback = false);
// The same for the metrics' listener; empty without one.
std::string MetricsListeningLine(const std::string& program, const Service& service,
                                 const Options& options);

}  // namespace orvane_serve
