// The service in the test's process, on the simulated reader in virtual time
// (the reader's own waits take no time), listening on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/orvane-serve/test_client.h"
#include "tools/orvane-serve/service.h"

namespace serve_test {

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

class RunningService {
 public:
  explicit RunningService(orvane_serve::Options options) {
    options.simulate = true;
    options.virtualTime = true;
    options.port = 0;
    // In virtual time the simulated reader scans as fast as the processor
    // goes, which no reader does: a test client must not be dropped for
    // falling behind it (the load test sets its own limit).
    if (options.maxQueue == orvane_serve::Options().maxQueue) options.maxQueue = 1 << 20;
    display_ = std::fopen(kNullDevice, "w");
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
    thread_ = std::thread([this] { service_->Run(false); });
    return true;
  }
  std::uint16_t Port() const { return service_->Port(); }

 private:
  std::FILE* display_ = nullptr;
  std::unique_ptr<orvane_serve::Service> service_;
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
