// orvane-latency-bench: how long an input report takes from the gadget
// reader's write to a completed read on the host, through our transport
// (modHidAPIs::ReadData over the hidraw platform) and through hidapi's
// hid_read_timeout on the same hidraw node, in the same boot.
//   orvane-latency-bench ROUNDS COUNT GAP_MS RESULT_FILE
// The gadget logs the moment it sends each report ("sent Pnnnn <us>"); both
// sides use CLOCK_MONOTONIC of the same machine.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/forwarding_hid_platform.h"
#include "platform/hid_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "transport/modHidAPIs.h"
#include "vm/rig.h"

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

// Forwards to the platform underneath and notes when each read completes.
class TimedPlatform final : public platform::ForwardingHidPlatform {
 public:
  explicit TimedPlatform(platform::HidPlatform& inner) : ForwardingHidPlatform(inner) {}
  Arrivals arrivals;

  bool ReadFile(platform::Handle h, void* b, std::uint32_t n, std::uint32_t* r,
                platform::Overlapped* o) override {
    buffer_ = static_cast<std::uint8_t*>(b);
    const bool ok = ForwardingHidPlatform::ReadFile(h, b, n, r, o);
    if (ok && r) Note(*r);
    return ok;
  }
  bool GetOverlappedResult(platform::Handle h, platform::Overlapped* o, std::uint32_t* n,
                           bool w) override {
    const bool ok = ForwardingHidPlatform::GetOverlappedResult(h, o, n, w);
    if (ok && n) Note(*n);
    return ok;
  }

 private:
  void Note(std::uint32_t count) {
    const std::uint64_t now = rig::MonotonicUs();
    const int n = buffer_ ? PingNumber(buffer_, count) : -1;
    if (n >= 0 && !arrivals.count(n)) arrivals[n] = now;
  }
  std::uint8_t* buffer_ = nullptr;
};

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
Arrivals ReadWithTransport(rig::Gadget& gadget, int first, int count, int gap) {
  TimedPlatform timed(platform::CurrentHidPlatform());
  platform::ScopedThreadHidPlatform use(timed);
  gadget.Send("ping " + std::to_string(first) + " " + std::to_string(count) + " " +
              std::to_string(gap));
  const std::uint64_t end = rig::MonotonicUs() + (count * gap + 5000) * 1000ull;
  while (static_cast<int>(timed.arrivals.size()) < count && rig::MonotonicUs() < end)
    modHidAPIs::ReadData(100);
  return timed.arrivals;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ROUNDS COUNT GAP_MS RESULT_FILE\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]), count = std::atoi(argv[2]), gap = std::atoi(argv[3]);
  rig::Gadget gadget;

  if (!rig::Check("latency: reader found", modHidAPIs::FindReader() != 0, "FindReader false"))
    return 1;
  const std::string readPath = platform::WideToAnsi(modHidAPIs::ThreadState().mstrReadDevicePath);
  const std::string node = "/dev/" + platform::hidraw::NodeFromDevicePath(readPath).value_or("");

  // The two readers take turns, so that drifts of the emulated machine's
  // speed fall on both alike.
  Arrivals ours, theirs;
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    const int first = round * 2 * count;
    modHidAPIs::OpenHIDInterfaces();
    ours.merge(ReadWithTransport(gadget, first, count, gap));
    modHidAPIs::CloseHIDInterfaces();
    theirs.merge(ReadWithHidapi(node, gadget, first + count, count, gap));
  }
  hid_exit();
  modHidAPIs::DiscardThreadState();

  // The gadget logs a send once its write returned: wait for the last lines.
  gadget.Send("sync latency");
  gadget.Wait("sync latency", 5000);
  const Arrivals sent = SendTimes();
  for (int round = 0; round < rounds; ++round) {
    const int first = round * 2 * count;
    for (double ms : Latencies(ours, sent, first, count)) a.push_back(ms);
    for (double ms : Latencies(theirs, sent, first + count, count)) b.push_back(ms);
  }
  const int total = rounds * count;
  bool ok =
      rig::Check("latency: transport received every report", static_cast<int>(a.size()) == total,
                 std::to_string(a.size()) + " of " + std::to_string(total));
  ok &= rig::Check("latency: hidapi received every report", static_cast<int>(b.size()) == total,
                   std::to_string(b.size()) + " of " + std::to_string(total));
  const double ma = Median(a), mb = Median(b);
  char text[512];
  std::snprintf(text, sizeof(text),
                "reports: %d rounds of %d per reader, taking turns, %d ms apart\n"
                "transport (ReadData over hidraw) median: %.3f ms (%zu reports)\n"
                "hidapi hid_read_timeout median: %.3f ms (%zu reports)\n"
                "ratio transport/hidapi: %.2f\n",
                rounds, count, gap, ma, a.size(), mb, b.size(), mb > 0 ? ma / mb : 0.0);
  std::printf("%s", text);
  std::ofstream(argv[4]) << text;
  return ok ? 0 : 1;
}
