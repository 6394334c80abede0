// The service's health for a monitoring system: what the reader is doing,
// how documents and answers go, who was refused, written in Prometheus' text
// exposition format (0.0.4). Nothing here holds a document's content: only
// counts, times and fixed names. The reader's thread and the network's
// threads update it; a scrape reads it from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/orvane-serve/protocol.h"
#include "tools/orvane-serve/reader_absent.h"  // OpenFailure

namespace orvane_serve {

enum class AnswerBy { kClient, kPolicy, kTimeout };
enum class Refusal { kOrigin, kHost, kSource, kLimit, kIdle };
enum class Listener { kDocuments, kMetrics };

// Counts of observations at or below each bound, their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);
  // NAME_bucket{le=...}, NAME_sum, NAME_count lines.
  void Write(const std::string& name, std::string* out) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Metrics(std::string version);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The reader's thread.
  void ReaderState(ReaderStatus status, bool waitingForAnswer);
  // At its DataEvent; `lastReport`: when its last input report was read.
  void DocumentScanned(std::uint64_t number, std::optional<Clock::time_point> lastReport,
                       Clock::time_point at = Clock::now());
  void Answered(std::uint64_t number, bool good, AnswerBy by, Clock::time_point at = Clock::now());
  // A document cut short: its reports stopped before its end.
  void DocumentIncomplete();
  void ReaderOpened();
  void ReaderOpenFailed(OpenFailure why);

  // The network's threads.
  // The last lane took the document: `clients` have it queued.
  void Delivered(std::uint64_t number, std::uint32_t clients, Clock::time_point at = Clock::now());
  void Clients(std::uint32_t connected);
  void Refused(Listener listener, Refusal why);

  // The whole exposition, text format 0.0.4.
  std::string Exposition() const;

 private:
  static constexpr std::size_t kStates = 5;  // absent, present, enabled, lost, waiting
  static constexpr std::size_t kRefusals = 5;
  static constexpr std::size_t kFailures = 5;

  const std::string version_;
  const double startTime_;  // seconds since the Unix epoch
  std::atomic<std::size_t> state_{0};
  std::atomic<std::uint32_t> clients_{0};
  mutable std::mutex mutex_;  // everything below
  std::uint64_t delivered_ = 0;
  std::uint64_t incomplete_ = 0;
  std::uint64_t opens_ = 0;
  std::array<std::uint64_t, 6> answers_{};  // [good * 3 + by]
  std::array<std::uint64_t, 2 * kRefusals> refused_{};
  std::array<std::uint64_t, kFailures> openFailures_{};
  Histogram answerSeconds_;
  Histogram deliverySeconds_;
  // The document in hand (one at a time: the next is scanned only after
  // this one's answer).
  struct Current {
    std::uint64_t number = 0;
    std::optional<Clock::time_point> lastReport;
    Clock::time_point scanned;
  };
  std::optional<Current> current_;
};

// Text format helpers, exposed for the tests.
// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);
// A sample value as Prometheus parses it (shortest exact decimal; +Inf).
std::string FormatValue(double value);

}  // namespace orvane_serve
