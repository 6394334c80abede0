// The real-time harness: an open, enabled reader object on the simulated
// reader, on the real clock, driven by its own message loop as a client
// drives it.
//
// What it measures, on top of the waits the design fixes (the 40 ms poll
// interval and the 100 ms read wait):
// - delivery overhead: DataEvent's time minus (the time the transport was
//   handed the document's last report + 100 ms of silence);
// - poll interval accuracy: the start of a poll minus (the end of the previous
//   poll + 40 ms), and how many polls started early;
// - for both, how much of it is the system waking the thread late from its
//   sleep (every sleep is timed against its intended end) and how much is the
//   rest: the component's work and the simulated bus's;
// - CPU time of the idle reader (getrusage) as a share of one core, with the
//   harness's recording out of the way, next to that of a loop that does
//   nothing but the two sleeps of each cycle;
// - heap allocations per idle poll cycle (a counting operator new), the
//   component's apart from those the simulated bus makes inside its calls.
// It prints the figures and which targets they meet; it asserts nothing.
//
// Phases: settle 1 s; recorded idle (20 s); idle for CPU time (--idle-seconds,
// 60 s); documents (--documents, 250), each scanned at a random moment of the
// poll rhythm and answered with a good read; the sleep floor (as long as the
// CPU phase). --quick: 200 documents, 5 s recorded idle, 10 s CPU phase.
//
//   orvane_realtime_bench [--quick] [--documents N] [--idle-seconds S]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_allocator.h"
#include "bench/recording_clock.h"
#include "bench/timing_platform.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_bus.h"

namespace {

using bench::Nanos;
using bench::NowNs;
using orvane::Text;

constexpr Nanos kMs = 1000000;
constexpr std::uint32_t kPollReadMs = 100;
constexpr Nanos kPollIntervalNs = 40 * kMs;

struct Options {
  int documents = 250;
  int idleSeconds = 60;  // for the CPU time
  int recordedIdleSeconds = 20;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o.documents = 200;
      o.idleSeconds = 10;
      o.recordedIdleSeconds = 5;
    } else if (a == "--documents" && i + 1 < argc) {
      o.documents = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      o.idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--documents N] [--idle-seconds S]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

struct Delivery {
  Nanos at = 0;            // DataEvent raised
  Nanos sinkReturned = 0;  // the sink (and its good-read signal) done
  std::size_t call = 0;    // the read call that brought the text
  std::size_t length = 0;
};

// A client's sink: notes the time, answers with a good read as a client does.
class Sink final : public orvane::ReaderEvents {
 public:
  Sink(orvane::clsLKM260* reader, const bench::TimingPlatform& timing)
      : reader_(reader), timing_(timing) {
    deliveries.reserve(4096);
  }
  void DataEvent(const Text& vstrData) override {
    Delivery d;
    d.at = NowNs();
    d.call = timing_.calls.size() - 1;
    d.length = vstrData.size();
    reader_->LastReadSuccess(orvane::kTrue);
    d.sinkReturned = NowNs();
    deliveries.push_back(d);
  }
  void ClosedEvent(std::int32_t) override { closed = true; }

  std::vector<Delivery> deliveries;
  bool closed = false;

 private:
  orvane::clsLKM260* reader_;
  const bench::TimingPlatform& timing_;
};

struct Summary {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0, min = 0;
};

// Nearest-rank percentiles, in milliseconds.
Summary Summarise(std::vector<Nanos> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) {
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return static_cast<double>(v[std::min(v.size(), std::max<std::size_t>(i, 1)) - 1]) / kMs;
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = static_cast<double>(v.back()) / kMs;
  s.min = static_cast<double>(v.front()) / kMs;
  return s;
}

void PrintRow(const char* what, const Summary& s) {
  std::printf("| %-44s | %6zu | %8.3f | %8.3f | %8.3f | %8.3f |\n", what, s.n, s.min, s.p50, s.p99,
              s.max);
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool IsPoll(const bench::ReadCall& c) { return c.waitMs == kPollReadMs && c.end != 0; }

// End of the poll that made call i: the read call's end, or the sink's return
// when the poll delivered.
std::vector<Nanos> PollEnds(const std::vector<bench::ReadCall>& calls,
                            const std::vector<Delivery>& deliveries) {
  std::vector<Nanos> ends(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) ends[i] = calls[i].end;
  for (const Delivery& d : deliveries) ends[d.call] = std::max(ends[d.call], d.sinkReturned);
  return ends;
}

// The polls among calls [first, last) that the next call follows as a poll.
std::vector<std::size_t> PollPairs(const std::vector<bench::ReadCall>& calls, std::size_t first,
                                   std::size_t last) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i + 1 < last; ++i)
    if (IsPoll(calls[i]) && IsPoll(calls[i + 1])) out.push_back(i);
  return out;
}

std::string Document(std::mt19937& rng) {
  std::uniform_int_distribution<int> lines(1, 4), letter(0, 35);
  const char* kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (int l = lines(rng); l > 0; --l) {
    for (int c = 0; c < 44; ++c) text.push_back(kChars[letter(rng)]);
    text.push_back('\r');
  }
  return text;
}

// What the two waits of every idle cycle cost on their own: a loop that only
// sleeps 40 ms and then 100 ms, for the given time. Share of one core, in %.
double SleepFloorShare(int seconds) {
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  const Nanos start = NowNs(), until = start + seconds * 1000 * kMs;
  while (NowNs() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollReadMs));
  }
  const double wall = static_cast<double>(NowNs() - start) / 1e9;
  return 100.0 * (CpuSeconds(RUSAGE_THREAD) - cpu0) / wall;
}

// The first three fields of /proc/loadavg: other work on the machine shows in
// the system's wake-up lateness.
std::string LoadAverage() {
  std::string text = "unknown\n";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof(line), f)) text = line;
    std::fclose(f);
  }
  return text;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  bench::RecordingClock clock;
  platform::ScopedThreadClock clockScope(clock);
  sim::SimulatedBus bus(clock);
  const sim::ReaderId device = bus.AddReader();
  bench::TimingPlatform timing(bus);
  platform::ScopedThreadHidPlatform platformScope(timing);

  orvane::clsLKM260::Ref reader = orvane::clsLKM260::Create();
  auto sink = std::make_shared<Sink>(reader.get(), timing);
  reader->Advise(sink);
  if (reader->OpenDevice() != orvane::OPOS_SUCCESS) {
    std::fprintf(stderr, "OpenDevice failed: %d\n", reader->GetResultCode());
    return 1;
  }
  reader->SetDeviceEnabled(orvane::kTrue);
  if (!reader->GetDeviceEnabled()) {
    std::fprintf(stderr, "enable failed: %d\n", reader->GetResultCode());
    return 1;
  }
  platform::RunMessageLoopFor(1000);  // settle into the poll rhythm

  // Idle, recorded: polls and allocations, nothing scanned.
  std::printf("idle reader, recorded: %d s ...\n", options.recordedIdleSeconds);
  std::fflush(stdout);
  std::printf("load average at the start: %s", LoadAverage().c_str());
  const std::size_t idleFirst = timing.calls.size();
  const std::uint64_t processAllocs0 = bench::ProcessAllocations();
  platform::RunMessageLoopFor(static_cast<std::uint32_t>(options.recordedIdleSeconds) * 1000);
  const std::uint64_t processAllocs = bench::ProcessAllocations() - processAllocs0;
  const std::size_t idleLast = timing.calls.size();

  // Idle, for CPU time: the reader as a client runs it, with the harness's
  // recording out of the way (the bus straight, the plain real clock).
  std::printf("idle reader, CPU time: %d s ...\n", options.idleSeconds);
  std::fflush(stdout);
  double wall = 0, cpu = 0, threadCpu = 0;
  {
    platform::RealClock plainClock;
    platform::ScopedThreadClock plainClockScope(plainClock);
    platform::ScopedThreadHidPlatform plainBusScope(bus);
    clock.recording = false;
    const double cpu0 = CpuSeconds(RUSAGE_SELF), threadCpu0 = CpuSeconds(RUSAGE_THREAD);
    const Nanos wall0 = NowNs();
    platform::RunMessageLoopFor(static_cast<std::uint32_t>(options.idleSeconds) * 1000);
    wall = static_cast<double>(NowNs() - wall0) / 1e9;
    cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    threadCpu = CpuSeconds(RUSAGE_THREAD) - threadCpu0;
    clock.recording = true;
  }

  // Documents, each scanned at a random moment of the poll rhythm.
  std::printf("documents: %d ...\n", options.documents);
  std::fflush(stdout);
  std::mt19937 rng(20261223);
  std::uniform_int_distribution<std::uint32_t> pause(20, 200), firstDelay(0, 139);
  std::vector<Nanos> endToEnd;
  int lost = 0;
  const std::size_t docsFirst = timing.calls.size();
  for (int k = 0; k < options.documents && !sink->closed; ++k) {
    platform::RunMessageLoopFor(pause(rng));
    sim::ScanOptions scan;
    scan.firstDelayMs = firstDelay(rng);
    scan.gapMs = 4;
    const std::string text = Document(rng);
    const auto reports =
        sim::DeviceModel::EncodeDocument(text, scan, true, sim::InputReports::kUnnumbered).size();
    const Nanos sent =
        NowNs() + (scan.firstDelayMs + static_cast<Nanos>(reports - 1) * scan.gapMs) * kMs;
    const std::size_t before = sink->deliveries.size();
    if (!bus.Scan(device, text, scan)) {
      std::fprintf(stderr, "the simulated reader refused a scan\n");
      return 1;
    }
    if (!platform::RunMessageLoopUntil([&] { return sink->deliveries.size() > before; }, 3000)) {
      ++lost;
      continue;
    }
    endToEnd.push_back(sink->deliveries.back().at - sent);
  }
  const std::size_t docsLast = timing.calls.size();
  reader->CloseDevice();

  std::printf("sleep floor: %d s ...\n", options.idleSeconds);
  std::fflush(stdout);
  const double floorShare = SleepFloorShare(options.idleSeconds);

  // Figures.
  const auto& calls = timing.calls;
  std::vector<Nanos> overhead, overheadWake, overheadOwn;
  for (const Delivery& d : sink->deliveries) {
    const Nanos lastData = calls[d.call].lastData;
    if (lastData == 0) continue;
    const Nanos total = d.at - (lastData + kPollReadMs * kMs);
    const Nanos wake = clock.LatenessOfLastWake(lastData, d.at);
    overhead.push_back(total);
    overheadWake.push_back(wake);
    overheadOwn.push_back(total - wake);
  }
  const std::vector<Nanos> ends = PollEnds(calls, sink->deliveries);
  std::vector<std::size_t> pairs = PollPairs(calls, idleFirst, idleLast);
  const std::vector<std::size_t> docPairs = PollPairs(calls, docsFirst, docsLast);
  pairs.insert(pairs.end(), docPairs.begin(), docPairs.end());
  std::vector<Nanos> lateness, latenessWake, latenessOwn;
  for (std::size_t i : pairs) {
    const Nanos total = calls[i + 1].start - (ends[i] + kPollIntervalNs);
    const Nanos wake = clock.LatenessOfLastWake(ends[i], calls[i + 1].start);
    lateness.push_back(total);
    latenessWake.push_back(wake);
    latenessOwn.push_back(total - wake);
  }
  const auto early = std::count_if(lateness.begin(), lateness.end(), [](Nanos l) { return l < 0; });

  std::uint64_t idleCycles = 0, idleAllocs = 0, maxCycleAllocs = 0, platformAllocs = 0;
  std::vector<Nanos> period;
  for (std::size_t i = idleFirst; i + 1 < idleLast; ++i) {
    if (!IsPoll(calls[i]) || !IsPoll(calls[i + 1])) continue;
    const std::uint64_t inPlatform =
        calls[i + 1].platformAllocations - calls[i].platformAllocations;
    const std::uint64_t a = calls[i + 1].allocations - calls[i].allocations - inPlatform;
    platformAllocs += inPlatform;
    ++idleCycles;
    idleAllocs += a;
    maxCycleAllocs = std::max(maxCycleAllocs, a);
    period.push_back(calls[i + 1].start - calls[i].start);
  }
  const double cpuShare = wall > 0 ? 100.0 * cpu / wall : 0;
  const double threadShare = wall > 0 ? 100.0 * threadCpu / wall : 0;
  const double allocsPerCycle = idleCycles ? static_cast<double>(idleAllocs) / idleCycles : 0;
  const double processAllocsPerCycle =
      idleCycles ? static_cast<double>(processAllocs) / idleCycles : 0;
  const double platformAllocsPerCycle =
      idleCycles ? static_cast<double>(platformAllocs) / idleCycles : 0;

  std::printf(
      "\n| figure (ms)                                  |      n |      min |      p50 "
      "|      p99 |      max |\n");
  std::printf(
      "|----------------------------------------------|--------|----------|----------"
      "|----------|----------|\n");
  PrintRow("delivery overhead (event - last report - 100)", Summarise(overhead));
  PrintRow("  of it: the system waking the read late", Summarise(overheadWake));
  PrintRow("  of it: the rest (component and bus)", Summarise(overheadOwn));
  PrintRow("poll lateness (start - previous end - 40)", Summarise(lateness));
  PrintRow("  of it: the system waking the loop late", Summarise(latenessWake));
  PrintRow("  of it: the rest (component and bus)", Summarise(latenessOwn));
  PrintRow("idle poll period (start to start)", Summarise(period));
  PrintRow("scan to DataEvent (incl. poll phase, 100 ms)", Summarise(endToEnd));
  std::printf("\ndocuments delivered: %zu of %d (%d not delivered in 3 s)\n",
              sink->deliveries.size(), options.documents, lost);
  std::printf("early polls: %ld of %zu\n", static_cast<long>(early), lateness.size());
  std::printf("idle CPU over %.1f s: process %.4f %% of one core, reader thread %.4f %%\n", wall,
              cpuShare, threadShare);
  std::printf("  sleep floor (the 40 ms and 100 ms sleeps alone): %.4f %%; above it: %.4f %%\n",
              floorShare, cpuShare - floorShare);
  std::printf("heap allocations per idle poll cycle, over %llu cycles:\n",
              static_cast<unsigned long long>(idleCycles));
  std::printf("  component (reader thread, outside platform calls): %.3f mean, %llu max\n",
              allocsPerCycle, static_cast<unsigned long long>(maxCycleAllocs));
  std::printf("  inside the simulated bus's calls: %.3f mean; whole process: %.3f mean\n",
              platformAllocsPerCycle, processAllocsPerCycle);

  const Summary o = Summarise(overhead), l = Summarise(lateness);
  const Summary ownO = Summarise(overheadOwn), ownL = Summarise(latenessOwn);
  std::printf("\ntargets (the component's own part in brackets, without the system's wake-up):\n");
  std::printf("  delivery overhead p99 <= 1 ms:        %s (%.3f ms) [%s, %.3f ms]\n",
              Verdict(o.p99 <= 1.0), o.p99, Verdict(ownO.p99 <= 1.0), ownO.p99);
  std::printf("  no early poll:                        %s (%ld)\n", Verdict(early == 0),
              static_cast<long>(early));
  std::printf("  poll lateness p99 <= 2 ms:            %s (%.3f ms) [%s, %.3f ms]\n",
              Verdict(l.p99 <= 2.0), l.p99, Verdict(ownL.p99 <= 2.0), ownL.p99);
  std::printf("  idle CPU <= 0.05 %% of one core:       %s (%.4f %%) [above the floor: %.4f %%]\n",
              Verdict(cpuShare <= 0.05), cpuShare, cpuShare - floorShare);
  std::printf("  no heap allocation per idle cycle:    %s (%.3f)\n", Verdict(idleAllocs == 0),
              allocsPerCycle);
  std::printf("load average at the end: %s", LoadAverage().c_str());
  return 0;
}
