#include "tools/orvane-serve/metrics.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace orvane_serve {
namespace {

const char* const kStateNames[] = {"absent", "present", "enabled", "lost", "waiting"};
const char* const kByNames[] = {"client", "policy", "timeout"};
const char* const kRefusalNames[] = {"origin", "host", "source", "limit", "idle"};
const char* const kListenerNames[] = {"documents", "metrics"};
const char* const kFailureNames[] = {"nothing", "no_access", "held", "descriptor_limit", "other"};

// From a policy's answer at once to a person who takes a minute.
std::vector<double> AnswerBounds() {
  return {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
}
// Milliseconds: the reader's 100 ms of silence after a document's last
// report comes first, then the hand-over.
std::vector<double> DeliveryBounds() {
  return {0.1, 0.105, 0.11, 0.125, 0.15, 0.2, 0.25, 0.5, 1, 2.5};
}

double Seconds(Metrics::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;  // our own fixed text: nothing to escape
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const std::string& name, const std::string& labels, double value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += FormatValue(value);
  *out += '\n';
}

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double value) {
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  ++counts_[i];
  sum_ += value;
  ++count_;
}

void Histogram::Write(const std::string& name, std::string* out) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    const double le = i < bounds_.size() ? bounds_[i] : INFINITY;
    Sample(out, name + "_bucket", Label("le", FormatValue(le)), static_cast<double>(cumulative));
  }
  Sample(out, name + "_sum", "", sum_);
  Sample(out, name + "_count", "", static_cast<double>(count_));
}

Metrics::Metrics(std::string version)
    : version_(std::move(version)),
      startTime_(UnixNow()),
      answerSeconds_(AnswerBounds()),
      deliverySeconds_(DeliveryBounds()) {}

void Metrics::ReaderState(ReaderStatus status, bool waitingForAnswer) {
  std::size_t s = 0;
  switch (status) {
    case ReaderStatus::kAbsent:
      s = 0;
      break;
    case ReaderStatus::kPresent:
      s = 1;
      break;
    case ReaderStatus::kEnabled:
      s = 2;
      break;
    case ReaderStatus::kLost:
      s = 3;
      break;
  }
  if (waitingForAnswer && (s == 1 || s == 2)) s = 4;
  state_.store(s, std::memory_order_relaxed);
}

void Metrics::DocumentScanned(std::uint64_t number, std::optional<Clock::time_point> lastReport,
                              Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = Current{number, lastReport, at};
}

void Metrics::Answered(std::uint64_t number, bool good, AnswerBy by, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++answers_[(good ? 3 : 0) + static_cast<std::size_t>(by)];
  if (current_ && current_->number == number) {
    answerSeconds_.Observe(Seconds(at - current_->scanned));
    current_.reset();
  }
}

void Metrics::DocumentIncomplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++incomplete_;
}

void Metrics::ReaderOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++opens_;
}

void Metrics::ReaderOpenFailed(OpenFailure why) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++openFailures_[static_cast<std::size_t>(why)];
}

void Metrics::Delivered(std::uint64_t number, std::uint32_t clients, Clock::time_point at) {
  if (clients == 0) return;  // it reached nobody
  std::lock_guard<std::mutex> lock(mutex_);
  ++delivered_;
  if (current_ && current_->number == number && current_->lastReport)
    deliverySeconds_.Observe(Seconds(at - *current_->lastReport));
}

void Metrics::Clients(std::uint32_t connected) {
  clients_.store(connected, std::memory_order_relaxed);
}

void Metrics::Refused(Listener listener, Refusal why) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++refused_[static_cast<std::size_t>(listener) * kRefusals + static_cast<std::size_t>(why)];
}

std::string Metrics::Exposition() const {
  std::string out;
  out.reserve(4096);
  Family(&out, "orvane_reader_state", "gauge",
         "The reader's state: 1 for the state it is in, 0 for the others (waiting: a document "
         "awaits its answer).");
  const std::size_t state = state_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kStates; ++i)
    Sample(&out, "orvane_reader_state", Label("state", kStateNames[i]), i == state ? 1 : 0);
  Family(&out, "orvane_clients_connected", "gauge", "WebSocket clients connected.");
  Sample(&out, "orvane_clients_connected", "", clients_.load(std::memory_order_relaxed));

  std::lock_guard<std::mutex> lock(mutex_);
  Family(&out, "orvane_documents_delivered_total", "counter",
         "Documents handed to at least one client.");
  Sample(&out, "orvane_documents_delivered_total", "", static_cast<double>(delivered_));
  Family(&out, "orvane_documents_incomplete_total", "counter",
         "Documents whose reports stopped before their end.");
  Sample(&out, "orvane_documents_incomplete_total", "", static_cast<double>(incomplete_));
  Family(&out, "orvane_answers_total", "counter",
         "Documents answered, by result and by who answered: a client, the service's policy "
         "at once, or the policy after the clients' time ran out.");
  for (std::size_t good = 0; good < 2; ++good)
    for (std::size_t by = 0; by < 3; ++by)
      Sample(&out, "orvane_answers_total",
             Label("result", good ? "good" : "bad") + "," + Label("by", kByNames[by]),
             static_cast<double>(answers_[good * 3 + by]));
  Family(&out, "orvane_document_answer_seconds", "histogram",
         "Time from a document's scan to its answer at the reader.");
  answerSeconds_.Write("orvane_document_answer_seconds", &out);
  Family(&out, "orvane_document_delivery_seconds", "histogram",
         "Time from a document's last input report to its hand-over to the clients.");
  deliverySeconds_.Write("orvane_document_delivery_seconds", &out);
  Family(&out, "orvane_connections_refused_total", "counter",
         "Connections refused, by listener and reason.");
  for (std::size_t l = 0; l < 2; ++l)
    for (std::size_t r = 0; r < kRefusals; ++r) {
      // Origins and Host headers are checked on the documents' listener
      // only, allowed sources on the metrics' only.
      const auto why = static_cast<Refusal>(r);
      if (l == 0 && why == Refusal::kSource) continue;
      if (l == 1 && (why == Refusal::kOrigin || why == Refusal::kHost)) continue;
      Sample(&out, "orvane_connections_refused_total",
             Label("listener", kListenerNames[l]) + "," + Label("reason", kRefusalNames[r]),
             static_cast<double>(refused_[l * kRefusals + r]));
    }
  Family(&out, "orvane_reader_opens_total", "counter", "Times the reader was opened.");
  Sample(&out, "orvane_reader_opens_total", "", static_cast<double>(opens_));
  Family(&out, "orvane_reader_open_failures_total", "counter",
         "Attempts to open the reader that failed, by reason.");
  for (std::size_t f = 0; f < kFailures; ++f)
    Sample(&out, "orvane_reader_open_failures_total", Label("reason", kFailureNames[f]),
           static_cast<double>(openFailures_[f]));
  Family(&out, "orvane_build_info", "gauge", "The service's version; always 1.");
  Sample(&out, "orvane_build_info", Label("version", version_), 1);
  Family(&out, "process_start_time_seconds", "gauge",
         "When the process started, in seconds since the Unix epoch.");
  Sample(&out, "process_start_time_seconds", "", startTime_);
  return out;
}

}  // namespace orvane_serve
