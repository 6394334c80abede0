#include "tools/orvane-serve/service.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "tools/orvane-serve/descriptors.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/log.h"
#include "tools/orvane-serve/reader_absent.h"
#include "tools/orvane-serve/reader_side.h"
#include "tools/orvane-serve/system_notify.h"

using namespace OrvaneHID;

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace orvane_serve {
namespace {

// A random id for this run of the service.
std::string NewSessionId() {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

NetworkConfig MakeNetworkConfig(const Options& o, bool log, Metrics* metrics) {
  NetworkConfig c;
  c.listen = o.listen;
  c.port = o.port;
  c.allowOrigins = o.allowOrigins;
  c.requireOrigin = o.requireOrigin;
  c.maxClients = o.maxClients;
  c.maxMessageBytes = o.maxMessageBytes;
  c.maxQueue = o.maxQueue;
  c.pageKeepSeconds = o.pageKeepSeconds;
  c.status.answering = o.answerTimeoutMs != 0;
  c.status.answerTimeoutMs = o.answerTimeoutMs;
  c.status.verify = o.verify;
  c.status.session = NewSessionId();
  c.status.started = UtcNow();
  c.log = log;
  c.metrics = metrics;
  c.unfinishedPlaces =
      o.unfinishedPlaces != 0
          ? o.unfinishedPlaces
          : UnfinishedPlaces(RaiseDescriptorLimit(), o.maxClients, !o.metricsListen.empty());
  return c;
}

ReaderConfig MakeReaderConfig(const Options& o, Metrics* metrics) {
  ReaderConfig c;
  c.metrics = metrics;
  // The simulated reader fails to open only while it is unplugged.
  c.diagnoseAbsence =
      o.simulate
          ? [] { return ReaderAbsence{OpenFailure::kNothing, "the simulated reader is unplugged"}; }
          : DiagnoseAbsentReader;
  c.watchdogInterval = WatchdogInterval();
  c.watchdog = NotifyWatchdog;
  c.stallAfterMs = o.stallAfterMs;
  c.verify = o.verify;
  c.visibleLight = o.visibleLight;
  c.completeAtLeadOut = !o.waitForSilence;
  c.answerTimeoutMs = o.answerTimeoutMs;
  c.enableAtClients = o.enableAtClients;
  return c;
}

}  // namespace

Service::Service(const Options& options, std::FILE* display, bool log)
    : options_(options),
      // Through the log's queue: a full stderr must not stop the reader.
      display_(display == stderr ? LogQueue::Stderr().Stream() : display),
      metrics_(ORVANE_VERSION),
      network_(MakeNetworkConfig(options, log, &metrics_), inbox_) {
  inbox_.Watch([this](std::uint32_t clients) { metrics_.Clients(clients); },
               [this](std::uint64_t document, std::uint32_t clients) {
                 metrics_.Delivered(document, clients);
               });
  if (!options.metricsListen.empty()) {
    MetricsListenerConfig c;
    ParseListenAddress(options.metricsListen, &c.address, &c.port);  // checked by ParseOptions
    if (!options.metricsAllow.empty()) {
      c.allow = SourceAllowList();
      for (const auto& source : options.metricsAllow) c.allow.Add(source);
    }
    c.log = log;
    metricsListener_ = std::make_unique<MetricsListener>(c, metrics_);
  }
}

Service::~Service() {
  // Covers a Start without a Run. After Run the thread is already joined, but destroying one that
  // is still joinable would end the program.
  if (reader_.joinable()) {
    inbox_.RequestStop();
    reader_.join();
  }
}

bool Service::Start(std::string* error, int* exitCode) {
  *exitCode = kExitFailure;
  if (options_.simulate) {
    documents_ = orvane_tools::SampleDocuments();
    if (!options_.documentsFile.empty() &&
        !orvane_tools::LoadDocuments(options_.documentsFile, &documents_, error)) {
      *exitCode = kExitDocumentsFile;
      return false;
    }
  }
  if (!network_.Listen(error)) return false;
  if (metricsListener_ && !metricsListener_->Listen(error)) return false;
  reader_ = std::thread([this] { ReaderThread(); });
  return true;
}

void Service::Run(bool signals) {
  if (metricsListener_) metricsListener_->Start();
  network_.Run(signals);
  inbox_.RequestStop();
  if (reader_.joinable()) reader_.join();
  if (metricsListener_) metricsListener_->Stop();
}

void Service::ReaderThread() {
  if (options_.simulate) return RunSimulated();
  ReaderSide side(MakeReaderConfig(options_, &metrics_), inbox_, network_);
  side.SetOnDataEvent(onDataEvent_);
  side.Run();
}

void Service::RunSimulated() {
  platform::RealClock realClock;
  platform::VirtualClock virtualClock;
  platform::Clock& clock =
      options_.virtualTime ? static_cast<platform::Clock&>(virtualClock) : realClock;
  platform::ScopedThreadClock useClock(clock);
  orvane_tools::Simulation simulation(orvane_tools::SimulationConfig(), display_, documents_);
  platform::ScopedThreadHidPlatform useBus(simulation.Bus());
  simulation.Start();
  ReaderSide side(MakeReaderConfig(options_, &metrics_), inbox_, network_,
                  options_.virtualTime ? &virtualClock : nullptr);
  side.SetOnDataEvent(onDataEvent_);
  // The simulated reader's display has no timer: it looks after each step.
  side.SetAfterEachStep([&simulation] { simulation.ShowChanges(); });
  if (options_.unplugAfter != 0) {
    // Between two documents, so that the test knows which come after.
    side.SetAfterAnswer([&](std::uint64_t number) {
      if (number != options_.unplugAfter) return;
      std::fprintf(display_, "[simulated reader] unplugged\n");
      simulation.Bus().Unplug(simulation.Reader());
      simulation.Bus().ReplugAfter(simulation.Reader(), options_.replugAfterMs);
    });
  }
  side.Run();
  simulation.ShowChanges();  // the reader closed by the host
}

std::string ListeningLine(const std::string& program, const Options& options, std::uint16_t port,
                          bool ipv6Loopback) {
  const std::string host =
      options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  const std::string authority = host + ":" + std::to_string(port);
  const std::string also =
      ipv6Loopback ? " and http://[::1]:" + std::to_string(port) + "/" : std::string();
  return program + ": listening on http://" + authority + "/" + also + " (documents: ws://" +
         authority + "/documents)\n";
}

std::string MetricsListeningLine(const std::string& program, const Service& service,
                                 const Options& options) {
  if (options.metricsListen.empty()) return std::string();
  std::string address;
  std::uint16_t port = 0;
  ParseListenAddress(options.metricsListen, &address, &port);
  return MetricsLine(program, address, service.MetricsPort());
}

}  // namespace orvane_serve
