// orvane-read: reads documents from the optical document reader and prints
// them. The reader object runs on this thread and polls from its message
// loop, which the main loop below pumps, as any client of the component does.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "platform/trace.h"
#include "reader/clsLKM260.h"
#include "tools/orvane-read/list_reader.h"
#include "tools/orvane-read/options.h"
#include "tools/orvane-read/read_session.h"
#include "tools/orvane-read/stop_signals.h"
#include "tools/shared/simulation.h"

using namespace OrvaneHID;

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace {

// The tool's stdout and stderr: every write waits for the descriptor in a
// way a stop signal ends, so that a stalled reader of the output cannot keep
// the tool (and the reader) from stopping.
std::FILE* g_out = nullptr;
std::FILE* g_err = nullptr;

// What was printed on stdout reached it, or the exit code says it did not.
int Finished(int code) {
  errno = 0;
  if (std::fflush(g_out) == 0 && !std::ferror(g_out)) return code;
  // A write that failed before the flush may have left nothing to flush, and
  // no reason.
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(g_err, "orvane-read: %s\n", orvane_read::WriteErrorText(error).c_str());
  return orvane_read::kExitOutputClosed;
}

int RunOnSimulatedReader(const orvane_read::Options& options) {
  std::vector<orvane_tools::SampleDocument> documents = orvane_tools::SampleDocuments();
  std::string error;
  bool stopped = false;
  if (!options.documentsFile.empty() &&
      !orvane_tools::LoadDocuments(options.documentsFile, &documents, &error,
                                   orvane_read::WaitReadableUnlessStopped, &stopped)) {
    if (stopped) {
      std::fprintf(g_err, "orvane-read: stopped while reading %s\n", options.documentsFile.c_str());
      return orvane_read::kExitOk;
    }
    std::fprintf(g_err, "orvane-read: %s\n", error.c_str());
    return orvane_read::kExitDocumentsFile;
  }
  // The virtual clock is for tests of the tool: every wait passes at once.
  platform::RealClock realClock;
  platform::VirtualClock virtualClock;
  platform::Clock& clock =
      options.virtualTime ? static_cast<platform::Clock&>(virtualClock) : realClock;
  platform::ScopedThreadClock useClock(clock);
  orvane_tools::SimulationConfig config;
  config.unplugAfter = options.unplugAfter;
  orvane_tools::Simulation simulation(config, g_err, std::move(documents));
  platform::ScopedThreadHidPlatform useBus(simulation.Bus());
  simulation.Start();
  orvane_read::ReadSession session(options, g_out, g_err, orvane_read::StopRequested());
  session.SetAfterEachCall([&simulation] { simulation.ShowChanges(); });
  return session.Run();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would give
  // its number to it.
  if (!orvane_read::OpenClosedStandardDescriptors()) return orvane_read::kExitFailure;
  g_out = orvane_read::OpenStopAwareStream(1, false);
  g_err = orvane_read::OpenStopAwareStream(2, true);
  if (!g_out || !g_err) return orvane_read::kExitFailure;
  // A closed output shows as EPIPE on a write, and stops the run as Ctrl-C
  // does, so that the reader is disabled and closed first.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = "orvane-read";
  orvane_read::Options options;
  std::string error;
  if (!orvane_read::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options,
                                 &error)) {
    std::fprintf(g_err, "%s: %s\nTry '%s --help'.\n", program.c_str(), error.c_str(),
                 program.c_str());
    return orvane_read::kExitUsage;
  }
  if (options.trace && platform::trace::CurrentLevel() == platform::trace::Level::kOff)
    platform::trace::SetLevel(platform::trace::Level::kCalls);
  if (options.help) {
    std::fputs(orvane_read::UsageText(program).c_str(), g_out);
    return Finished(orvane_read::kExitOk);
  }
  if (options.version) {
    std::fprintf(g_out, "%s %s\n", program.c_str(), ORVANE_VERSION);
    return Finished(orvane_read::kExitOk);
  }
  // Each of these is a request to stop: the reader is then disabled and
  // closed before the exit. The session also stops when it finds the output
  // closed between polls.
  orvane_read::InstallStopHandlers();
  if (options.list)
    return Finished(
        orvane_read::ListReaderInterfaces(orvane_tools::SystemRoots(), g_out, g_err, options.json));
  if (options.simulate) return RunOnSimulatedReader(options);
  orvane_read::ReadSession session(options, g_out, g_err, orvane_read::StopRequested());
  session.SetOpenFailureHandler(
      [](int) { return orvane_read::ExplainOpenFailure(orvane_tools::SystemRoots(), g_err); });
  return session.Run();
}
