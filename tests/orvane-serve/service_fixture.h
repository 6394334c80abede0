// The service in the test's process, on the simulated reader in virtual time
// (the reader's own waits take no time), listening on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/orvane-serve/test_client.h"
#include "tools/orvane-serve/service.h"

namespace serve_test {

// The room for unfinished connections in a test's service (the cli test
// checks the one sized from the descriptors).
constexpr std::size_t kTestUnfinishedPlaces = 384;

class RunningService {
 public:
  explicit RunningService(orvane_serve::Options options) : displayPath_(UniqueDisplayPath()) {
    options.simulate = true;
    options.virtualTime = true;
    options.port = 0;
    // In virtual time the simulated reader scans as fast as the processor
    // goes, which no reader does: a test client must not be dropped for
    // falling behind it (the load test sets its own limit).
    if (options.maxQueue == orvane_serve::Options().maxQueue) options.maxQueue = 1 << 20;
    // The test's own sockets take descriptors too.
    if (options.unfinishedPlaces == 0) options.unfinishedPlaces = kTestUnfinishedPlaces;
    display_ = std::fopen(displayPath_.c_str(), "w");
    service_ = std::make_unique<orvane_serve::Service>(options, display_,
                                                       std::getenv("SERVE_TEST_LOG") != nullptr);
  }
  ~RunningService() {
    if (thread_.joinable()) {
      service_->Stop();
      thread_.join();
    }
    service_.reset();
    if (display_) std::fclose(display_);
    std::remove(displayPath_.c_str());
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  orvane_serve::Service& Get() { return *service_; }

  bool Start() {
    std::string error;
    int code = 0;
    if (!service_->Start(&error, &code)) {
      ADD_FAILURE() << error;
      return false;
    }
    thread_ = std::thread([this] {
      service_->Run(false);
      ran_.set_value();
    });
    return true;
  }
  // Stops the service: false if it still runs after `within` (the destructor
  // then waits for it).
  bool StopWithin(std::chrono::seconds within) {
    service_->Stop();
    return ran_.get_future().wait_for(within) == std::future_status::ready;
  }
  std::uint16_t Port() const { return service_->Port(); }

  // What the simulated reader showed so far (its lights and beeps).
  std::string Display() const {
    std::fflush(display_);
    std::ifstream in(displayPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // Read back by name, so that the service's writes need no shared offset;
  // the tests of a suite may run as processes side by side.
  static std::string UniqueDisplayPath() {
    static std::atomic<unsigned> n{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return testing::TempDir() + "serve-display-" + std::to_string(stamp) + "-" +
           std::to_string(n++) + ".txt";
  }

  std::string displayPath_;
  std::FILE* display_ = nullptr;
  std::unique_ptr<orvane_serve::Service> service_;
  std::promise<void> ran_;
  std::thread thread_;
};

inline bool Has(const std::string& message, const std::string& part) {
  return message.find(part) != std::string::npos;
}
inline bool IsType(const std::string& message, const std::string& type) {
  return message.rfind("{\"type\":\"" + type + "\"", 0) == 0;
}
// The document's number in a document or answered message; 0 for others.
inline std::uint64_t DocumentNumber(const std::string& message) {
  const std::string key = "\"document\":";
  const auto at = message.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(message.substr(at + key.size()));
}

}  // namespace serve_test
