// orvane-serve: owns the document reader and hands each scanned document to
// web pages on this machine over a WebSocket.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "tools/orvane-serve/log.h"
#include "tools/orvane-serve/options.h"
#include "tools/orvane-serve/service.h"
#include "tools/orvane-serve/service_manager.h"
#include "tools/orvane-serve/system_notify.h"

using namespace OrvaneHID;

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::string program = "orvane-serve";
  orvane_serve::Options options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!orvane_serve::ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), error.c_str(),
                 program.c_str());
    return orvane_serve::kExitUsage;
  }
  if (options.help) {
    std::fputs(orvane_serve::UsageText(program).c_str(), stdout);
    return orvane_serve::kExitOk;
  }
  if (options.version) {
    std::printf("%s %s\n", program.c_str(), ORVANE_VERSION);
    return orvane_serve::kExitOk;
  }
  if (options.trace && platform::trace::CurrentLevel() == platform::trace::Level::kOff)
    platform::trace::SetLevel(platform::trace::Level::kCalls);
  if (options.service) return orvane_serve::RunUnderServiceManager(args, program);
#ifdef SIGPIPE
  // A client that goes away mid-write shows as an error on its socket.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  orvane_serve::Service service(options);
  int exitCode = 0;
  if (!service.Start(&error, &exitCode)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return exitCode;
  }
  orvane_serve::LogQueue::Stderr().Write(
      orvane_serve::ListeningLine(program, options, service.Port(), service.OnIpv6Loopback()));
  const std::string metrics = orvane_serve::MetricsListeningLine(program, service, options);
  if (!metrics.empty()) orvane_serve::LogQueue::Stderr().Write(metrics);
  // Every listener is bound by now (Start).
  orvane_serve::NotifyReady();
  service.Run(true);
  orvane_serve::NotifyStopping();
  orvane_serve::LogQueue::Stderr().Printf("%s: stopped\n", program.c_str());
  // Bounded: stderr may be a pipe nobody reads.
  orvane_serve::LogQueue::Stderr().Flush(std::chrono::seconds(2));
  return orvane_serve::kExitOk;
}
