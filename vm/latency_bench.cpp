// orvane-latency-bench: how long an input report takes from the gadget
// reader's write to the moment the reading code has it on the host, through
// our transport (modHidAPIs::ReadData over the hidraw platform) and through
// hidapi's hid_read_timeout on the same hidraw node, in the same boot.
//   orvane-latency-bench RUNS ROUNDS COUNT GAP_MS RESULT_FILE
// Prints one ratio per run and their median. With ORVANE_LATENCY_ONLY set to
// "transport" or "hidapi" only that side reads (for counting its system
// calls). The gadget logs the moment it sends each report ("sent Pnnnn
// <us>"); both sides use CLOCK_MONOTONIC of the same machine.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "transport/modHidAPIs.h"
#include "vm/rig.h"

using namespace OrvaneHID;

namespace {

using Arrivals = std::map<int, std::uint64_t>;  // report number -> arrival (us)

// The report number of a ping report ("Pnnnn" in its first block), or -1.
int PingNumber(const std::uint8_t* report, std::uint32_t size) {
  if (size < 7 || (report[1] & 7) < 5 || report[2] != 'P') return -1;
  int n = 0;
  for (int i = 3; i < 7; ++i) {
    if (report[i] < '0' || report[i] > '9') return -1;
    n = n * 10 + (report[i] - '0');
  }
  return n;
}

// The clock the transport reads once as each pass that brought a report
// ends: the moment the transport has the report, as
// hid_read_timeout's return is hidapi's. Noting that read's own time adds no
// clock read.
class NotingClock final : public platform::Clock {
 public:
  NotingClock() { notes.reserve(256); }
  std::vector<std::uint64_t> notes;  // microseconds
  std::uint64_t NowMs() override {
    const std::uint64_t us = rig::MonotonicUs();
    if (notes.size() < notes.capacity()) notes.push_back(us);
    return us / 1000;
  }
  std::uint64_t NowUs() override { return real_.NowUs(); }
  void WaitUntil(std::uint64_t ms) override { real_.WaitUntil(ms); }
  void WaitUntilUs(std::uint64_t us) override { real_.WaitUntilUs(us); }

 private:
  platform::RealClock real_;
};

// The ping numbers in a call's text, in order ("Pnnnn" each).
std::vector<int> PingsIn(const std::wstring& text) {
  std::vector<int> pings;
  for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
    if (text[i] != L'P') continue;
    int n = 0;
    std::size_t k = 1;
    for (; k < 5 && text[i + k] >= L'0' && text[i + k] <= L'9'; ++k)
      n = n * 10 + (text[i + k] - L'0');
    if (k == 5) pings.push_back(n), i += 4;
  }
  return pings;
}

// The gadget's send times, from its log.
Arrivals SendTimes() {
  Arrivals sent;
  const char* log = std::getenv("ORVANE_GADGET_LOG");
  std::ifstream in(log ? log : "/tmp/gadget.log");
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(" sent P");
    if (at == std::string::npos) continue;
    const int n = std::atoi(line.c_str() + at + 7);
    sent[n] = std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
  }
  return sent;
}

std::vector<double> Latencies(const Arrivals& arrivals, const Arrivals& sent, int first,
                              int count) {
  std::vector<double> ms;
  for (int n = first; n < first + count; ++n) {
    auto a = arrivals.find(n), s = sent.find(n);
    if (a != arrivals.end() && s != sent.end() && a->second >= s->second)
      ms.push_back((a->second - s->second) / 1000.0);
    else
      std::printf("report P%04d: %s\n", n,
                  s == sent.end()       ? "never sent"
                  : a == arrivals.end() ? "not received"
                                        : "early");
  }
  return ms;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Reads through the transport until count reports have come or time is up.
// Each ping report is one pass of its own, so the k-th report of a call is
// the one whose pass made the call's k-th clock read.
Arrivals ReadWithTransport(rig::Gadget& gadget, int first, int count, int gap) {
  Arrivals arrivals;
  NotingClock clock;
  platform::ScopedThreadClock use(clock);
  gadget.Send("ping " + std::to_string(first) + " " + std::to_string(count) + " " +
              std::to_string(gap));
  const std::uint64_t end = rig::MonotonicUs() + (count * gap + 5000) * 1000ull;
  while (static_cast<int>(arrivals.size()) < count && rig::MonotonicUs() < end) {
    clock.notes.clear();
    const std::vector<int> pings = PingsIn(modHidAPIs::ReadData(100));
    if (pings.size() != clock.notes.size()) continue;  // not one report per pass
    for (std::size_t k = 0; k < pings.size(); ++k) arrivals.emplace(pings[k], clock.notes[k]);
  }
  return arrivals;
}

Arrivals ReadWithHidapi(const std::string& node, rig::Gadget& gadget, int first, int count,
                        int gap) {
  Arrivals arrivals;
  hid_device* dev = hid_open_path(node.c_str());
  if (!dev) return arrivals;
  gadget.Send("ping " + std::to_string(first) + " " + std::to_string(count) + " " +
              std::to_string(gap));
  const std::uint64_t end = rig::MonotonicUs() + (count * gap + 5000) * 1000ull;
  std::uint8_t report[65] = {};
  while (static_cast<int>(arrivals.size()) < count && rig::MonotonicUs() < end) {
    // hidapi hands an unnumbered report over as the device sent it, 63 bytes
    // without a lead byte; the 0 in front gives the layout the transport sees.
    int n = hid_read_timeout(dev, report + 1, 64, 100);
    const std::uint64_t now = rig::MonotonicUs();
    const std::uint8_t* at = report + 1;
    if (n == 63) {
      report[0] = 0;
      at = report;
      ++n;
    }
    const int number = n > 0 ? PingNumber(at, static_cast<std::uint32_t>(n)) : -1;
    if (number >= 0 && !arrivals.count(number)) arrivals[number] = now;
  }
  hid_close(dev);
  return arrivals;
}

struct RunResult {
  std::vector<double> ours, theirs;  // latencies, ms
};

// One run: rounds of count reports per reader, the two readers taking turns,
// so that drifts of the emulated machine's speed fall on both alike.
RunResult Run(rig::Gadget& gadget, const std::string& node, int firstReport, int rounds, int count,
              int gap, bool ours, bool theirs) {
  Arrivals a, b;
  for (int round = 0; round < rounds; ++round) {
    const int first = firstReport + round * 2 * count;
    if (ours) {
      modHidAPIs::OpenHIDInterfaces();
      a.merge(ReadWithTransport(gadget, first, count, gap));
      modHidAPIs::CloseHIDInterfaces();
    }
    if (theirs) b.merge(ReadWithHidapi(node, gadget, first + count, count, gap));
  }
  // The gadget logs a send once its write returned: wait for the last lines.
  const std::string sync = "sync latency-" + std::to_string(firstReport);
  gadget.Send(sync);
  gadget.Wait(sync, 5000);
  const Arrivals sent = SendTimes();
  RunResult r;
  for (int round = 0; round < rounds; ++round) {
    const int first = firstReport + round * 2 * count;
    if (ours)
      for (double ms : Latencies(a, sent, first, count)) r.ours.push_back(ms);
    if (theirs)
      for (double ms : Latencies(b, sent, first + count, count)) r.theirs.push_back(ms);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s RUNS ROUNDS COUNT GAP_MS RESULT_FILE\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]), rounds = std::atoi(argv[2]), count = std::atoi(argv[3]),
            gap = std::atoi(argv[4]);
  const char* only = std::getenv("ORVANE_LATENCY_ONLY");
  const bool ours = !only || std::string(only) == "transport";
  const bool theirs = !only || std::string(only) == "hidapi";
  rig::Gadget gadget;

  if (!rig::Check("latency: reader found", modHidAPIs::FindReader() != 0, "FindReader false"))
    return 1;
  const std::string readPath = platform::WideToAnsi(modHidAPIs::ThreadState().mstrReadDevicePath);
  const std::string node = "/dev/" + platform::hidraw::NodeFromDevicePath(readPath).value_or("");

  bool ok = true;
  std::string text;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    const RunResult r =
        Run(gadget, node, run * rounds * 2 * count, rounds, count, gap, ours, theirs);
    const std::size_t total = static_cast<std::size_t>(rounds * count);
    if (ours)
      ok &= rig::Check("latency: transport received every report", r.ours.size() == total,
                       std::to_string(r.ours.size()) + " of " + std::to_string(total));
    if (theirs)
      ok &= rig::Check("latency: hidapi received every report", r.theirs.size() == total,
                       std::to_string(r.theirs.size()) + " of " + std::to_string(total));
    const double ma = Median(r.ours), mb = Median(r.theirs);
    const double ratio = mb > 0 ? ma / mb : 0.0;
    ratios.push_back(ratio);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "reports: %d rounds of %d per reader, taking turns, %d ms apart\n"
                  "transport (ReadData over hidraw) median: %.3f ms (%zu reports)\n"
                  "hidapi hid_read_timeout median: %.3f ms (%zu reports)\n"
                  "ratio transport/hidapi: %.2f\n",
                  rounds, count, gap, ma, r.ours.size(), mb, r.theirs.size(), ratio);
    std::printf("%s", line);
    std::fflush(stdout);
    text += line;
  }
  hid_exit();
  modHidAPIs::DiscardThreadState();
  char line[128];
  std::snprintf(line, sizeof(line), "median ratio transport/hidapi: %.2f\n", Median(ratios));
  std::printf("%s", line);
  text += line;
  std::ofstream(argv[5]) << text;
  return ok ? 0 : 1;
}
