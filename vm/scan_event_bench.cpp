// orvane-scan-event-bench: how long a scanned document takes from the gadget
// reader's write of its last report to the reader object's DataEvent, with
// the read completed at the document's lead-out and with the 100 ms of
// silence of the Windows component.
//   orvane-scan-event-bench COUNT RESULT_FILE
// Prints "scan-to-event ms: p50 X p99 Y (lead-out)" and the same line ending
// "(silence)". The gadget logs the moment it wrote each scan's last report
// ("scan-end <us>"); both sides use CLOCK_MONOTONIC of the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "vm/rig.h"

using namespace OrvaneHID;

namespace {

// A document of two reports, as the reader sends a two-line zone.
const char kDocument[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\rL898902C36UTO7408122F1204159ZE184226B<<<<<10\r";

// The gadget's scan-end times, in order, from its log.
std::vector<std::uint64_t> ScanEnds() {
  std::vector<std::uint64_t> ends;
  const char* log = std::getenv("ORVANE_GADGET_LOG");
  std::ifstream in(log ? log : "/tmp/gadget.log");
  std::string line;
  while (std::getline(in, line))
    if (line.find("scan-end ") != std::string::npos)
      ends.push_back(std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10));
  return ends;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// COUNT scans, one at a time, each answered; the latencies in ms.
std::vector<double> Measure(rig::Gadget& gadget, bool atLeadOut, int count) {
  std::vector<double> ms;
  auto reader = OrvaneHID::clsLKM260::Create();
  reader->SetCompleteAtLeadOut(atLeadOut);
  std::vector<std::uint64_t> events;
  reader->Advise(std::make_shared<OrvaneHID::ReaderEventHandlers>(
      [&](const OrvaneHID::Text&) { events.push_back(rig::MonotonicUs()); }));
  if (reader->OpenDevice() != OrvaneHID::OPOS_SUCCESS) return ms;
  reader->SetDeviceEnabled(OrvaneHID::kTrue);
  const std::size_t before = ScanEnds().size();
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    const std::size_t n = events.size();
    // The person scans at any point of the poll cycle: from another thread,
    // while this one pumps (a poll blocks it for its read).
    const auto delay = std::chrono::milliseconds(rng() % 300);
    std::thread person([&gadget, delay] {
      std::this_thread::sleep_for(delay);
      gadget.Scan(kDocument);
    });
    const bool arrived = platform::RunMessageLoopUntil([&] { return events.size() > n; }, 3000);
    person.join();
    if (!arrived) break;
    reader->LastReadSuccess(OrvaneHID::kTrue);
  }
  reader->CloseDevice();
  const std::string sync = std::string("sync scan-event-") + (atLeadOut ? "lead-out" : "silence");
  gadget.Send(sync);
  gadget.Wait(sync, 5000);
  const std::vector<std::uint64_t> ends = ScanEnds();
  for (std::size_t k = 0; k < events.size() && before + k < ends.size(); ++k)
    if (events[k] >= ends[before + k]) ms.push_back((events[k] - ends[before + k]) / 1000.0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s COUNT RESULT_FILE\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  rig::Gadget gadget;
  bool ok = true;
  std::string text;
  for (const bool atLeadOut : {true, false}) {
    const std::vector<double> ms = Measure(gadget, atLeadOut, count);
    const char* how = atLeadOut ? "lead-out" : "silence";
    ok &= rig::Check(std::string("scan-to-event: every document (") + how + ")",
                     ms.size() == static_cast<std::size_t>(count),
                     std::to_string(ms.size()) + " of " + std::to_string(count));
    char line[128];
    std::snprintf(line, sizeof(line), "scan-to-event ms: p50 %.1f p99 %.1f (%s)\n",
                  Percentile(ms, 0.5), Percentile(ms, 0.99), how);
    std::printf("%s", line);
    std::fflush(stdout);
    text += line;
  }
  std::ofstream(argv[2]) << text;
  return ok ? 0 : 1;
}
