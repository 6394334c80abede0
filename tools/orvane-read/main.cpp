// orvane-read: reads documents from the optical document reader and prints
// them. The reader object runs on this thread and polls from its message
// loop, which the main loop below pumps, as any client of the component does.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "reader/clsLKM260.h"
#include "tools/orvane-read/options.h"
#include "tools/orvane-read/read_session.h"
#include "tools/orvane-read/reader_diagnosis.h"
#include "tools/orvane-read/simulation.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

int RunOnSimulatedReader(const orvane_read::Options& options) {
  std::vector<orvane_read::SampleDocument> documents = orvane_read::SampleDocuments();
  std::string error;
  if (!options.documentsFile.empty() &&
      !orvane_read::LoadDocuments(options.documentsFile, &documents, &error)) {
    std::fprintf(stderr, "orvane-read: %s\n", error.c_str());
    return orvane_read::kExitDocumentsFile;
  }
  // The virtual clock is for tests of the tool: every wait passes at once.
  platform::RealClock realClock;
  platform::VirtualClock virtualClock;
  platform::Clock& clock =
      options.virtualTime ? static_cast<platform::Clock&>(virtualClock) : realClock;
  platform::ScopedThreadClock useClock(clock);
  orvane_read::Simulation simulation(options, stderr, std::move(documents));
  platform::ScopedThreadHidPlatform useBus(simulation.Bus());
  simulation.Start();
  orvane_read::ReadSession session(options, stdout, stderr, &g_interrupted);
  session.SetAfterEachCall([&simulation] { simulation.ShowChanges(); });
  return session.Run();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = "orvane-read";
  orvane_read::Options options;
  std::string error;
  if (!orvane_read::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options,
                                 &error)) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), error.c_str(),
                 program.c_str());
    return orvane_read::kExitUsage;
  }
  if (options.help) {
    std::fputs(orvane_read::UsageText(program).c_str(), stdout);
    return orvane_read::kExitOk;
  }
  if (options.version) {
    std::printf("%s %s\n", program.c_str(), ORVANE_VERSION);
    return orvane_read::kExitOk;
  }
  // Each of these is a request to stop: the reader is then disabled and
  // closed before the exit. A closed output stops the same way: the session
  // sees it between polls, or as EPIPE on a write.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::signal(SIGHUP, OnInterrupt);
  std::signal(SIGPIPE, SIG_IGN);
  if (options.list) return orvane_read::ListReaderInterfaces(orvane_read::SystemRoots(), stdout);
  if (options.simulate) return RunOnSimulatedReader(options);
  orvane_read::ReadSession session(options, stdout, stderr, &g_interrupted);
  session.SetOpenFailureHandler([](int code) {
    return orvane_read::ExplainOpenFailure(orvane_read::SystemRoots(), code, stderr);
  });
  return session.Run();
}
