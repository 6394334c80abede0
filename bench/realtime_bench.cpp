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
//   harness's recording out of the way, against that of a loop that does
//   nothing but the two sleeps of each cycle (the sleep floor). The two take
//   turns in slices of a couple of seconds on the same thread, so that both
//   see the same load on a shared machine; each run prints its ratio, and the
//   median of the runs is the figure;
// - heap allocations per idle poll cycle (a counting operator new), the
//   component's apart from those the simulated bus makes inside its calls.
// It prints the figures and which targets they meet; it asserts nothing.
//
// Phases: settle 1 s; recorded idle (20 s); idle CPU against the sleep floor
// (--runs, 5, each --idle-seconds, 12 s, of each); documents (--documents,
// 250), each scanned at a random moment of the poll rhythm and answered with a
// good read. --quick: 200 documents, 5 s recorded idle, 5 runs of 4 s.
//
//   orvane_realtime_bench [--quick] [--documents N] [--idle-seconds S] [--runs N]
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

using namespace OrvaneHID;

namespace {

using bench::Nanos;
using bench::NowNs;
using OrvaneHID::Text;

constexpr Nanos kMs = 1000000;
constexpr std::uint32_t kPollReadMs = 100;
constexpr Nanos kPollIntervalNs = 40 * kMs;

struct Options {
  int documents = 250;
  int idleSeconds = 12;  // of the idle reader, and as much of the sleep floor, per run
  int runs = 5;
  int recordedIdleSeconds = 20;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o.documents = 200;
      o.idleSeconds = 4;
      o.recordedIdleSeconds = 5;
    } else if (a == "--documents" && i + 1 < argc) {
      o.documents = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      o.idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--documents N] [--idle-seconds S] [--runs N]\n",
                   argv[0]);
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
class Sink final : public OrvaneHID::ReaderEvents {
 public:
  Sink(OrvaneHID::clsLKM260* reader, const bench::TimingPlatform& timing)
      : reader_(reader), timing_(timing) {
    deliveries.reserve(4096);
  }
  void DataEvent(const Text& vstrData) override {
    Delivery d;
    d.at = NowNs();
    d.call = timing_.calls.size() - 1;
    d.length = vstrData.size();
    reader_->LastReadSuccess(OrvaneHID::kTrue);
    d.sinkReturned = NowNs();
    deliveries.push_back(d);
  }
  void ClosedEvent(std::int32_t) override { closed = true; }

  std::vector<Delivery> deliveries;
  bool closed = false;

 private:
  OrvaneHID::clsLKM260* reader_;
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

// Idle CPU, measured in slices on the reader's thread. A slice is this many
// idle cycles (about 2 s): short enough that the reader and the sleep floor,
// taking turns, see the same load on a shared machine.
constexpr int kSliceCycles = 14;
constexpr int kCycleMs = 140;  // the 40 ms interval and the 100 ms read wait

// Counts the poll's read waits, one per idle cycle, and passes every call on.
class CycleCounter final : public platform::ForwardingHidPlatform {
 public:
  using ForwardingHidPlatform::ForwardingHidPlatform;
  std::uint32_t WaitForSingleObject(platform::Handle object, std::uint32_t ms) override {
    if (ms == kPollReadMs) ++readWaits;
    return ForwardingHidPlatform::WaitForSingleObject(object, ms);
  }
  std::uint64_t readWaits = 0;
};

struct CpuTime {
  double cpu = 0, wall = 0;  // seconds
  // Share of one core, in %.
  double Share() const { return wall > 0 ? 100.0 * cpu / wall : 0; }
};

// Adds what `work` took, in CPU time of this thread and in wall time.
template <typename Work>
void Measure(CpuTime& into, Work&& work) {
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  const Nanos wall0 = NowNs();
  work();
  into.wall += static_cast<double>(NowNs() - wall0) / 1e9;
  into.cpu += CpuSeconds(RUSAGE_THREAD) - cpu0;
}

// What the two waits of each idle cycle cost on their own: only the sleeps,
// in the order a reader slice makes them after the pause of a floor slice
// (the overdue poll's 100 ms read first, then 40 ms and 100 ms each cycle).
void SleepFloor(int cycles, CpuTime& into) {
  Measure(into, [cycles] {
    for (int c = 0; c < cycles; ++c) {
      if (c > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollReadMs));
    }
  });
}

struct IdleRun {
  CpuTime reader, floor;
  double Ratio() const { return floor.Share() > 0 ? reader.Share() / floor.Share() : 0; }
};

// One run: reader and floor slices by turns, the floor's first and last
// halves around them, so that both have the same mean time on the machine's
// changing load. Each reader slice follows a floor slice, so that each starts
// the same way, with the poll that fell due during the floor.
IdleRun MeasureIdleRun(int seconds, const CycleCounter& counter) {
  const int slices =
      std::max(1, static_cast<int>(std::lround(seconds * 1000.0 / (kSliceCycles * kCycleMs))));
  IdleRun run;
  SleepFloor(kSliceCycles / 2, run.floor);
  for (int i = 0; i < slices; ++i) {
    const std::uint64_t until = counter.readWaits + kSliceCycles;
    Measure(run.reader, [&] {
      platform::RunMessageLoopUntil([&] { return counter.readWaits >= until; },
                                    2 * kSliceCycles * kCycleMs);
    });
    SleepFloor(i + 1 < slices ? kSliceCycles : kSliceCycles - kSliceCycles / 2, run.floor);
  }
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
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

  OrvaneHID::clsLKM260::Ref reader = OrvaneHID::clsLKM260::Create();
  auto sink = std::make_shared<Sink>(reader.get(), timing);
  reader->Advise(sink);
  if (reader->OpenDevice() != OrvaneHID::OPOS_SUCCESS) {
    std::fprintf(stderr, "OpenDevice failed: %d\n", reader->GetResultCode());
    return 1;
  }
  reader->SetDeviceEnabled(OrvaneHID::kTrue);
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
  // recording out of the way (the bus nearly straight, the plain real clock),
  // by turns with the sleep floor.
  std::printf("idle reader against the sleep floor: %d runs of %d s each ...\n", options.runs,
              options.idleSeconds);
  std::fflush(stdout);
  std::vector<IdleRun> idleRuns;
  {
    platform::RealClock plainClock;
    platform::ScopedThreadClock plainClockScope(plainClock);
    CycleCounter counter(bus);
    platform::ScopedThreadHidPlatform plainBusScope(counter);
    clock.recording = false;
    for (int r = 0; r < options.runs && !sink->closed; ++r) {
      idleRuns.push_back(MeasureIdleRun(options.idleSeconds, counter));
      const IdleRun& run = idleRuns.back();
      std::printf(
          "  run %d: reader %.4f %% of one core over %.1f s, sleep floor %.4f %% over %.1f s, "
          "ratio %.3f; load %s",
          r + 1, run.reader.Share(), run.reader.wall, run.floor.Share(), run.floor.wall,
          run.Ratio(), LoadAverage().c_str());
      std::fflush(stdout);
    }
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
  std::vector<double> readerShares, floorShares, ratios;
  for (const IdleRun& run : idleRuns) {
    readerShares.push_back(run.reader.Share());
    floorShares.push_back(run.floor.Share());
    ratios.push_back(run.Ratio());
  }
  const double cpuShare = Median(readerShares), floorShare = Median(floorShares);
  const double ratio = Median(ratios);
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
  std::printf(
      "idle CPU, median of %zu runs: reader %.4f %% of one core; sleep floor (the 40 ms\n"
      "  and 100 ms sleeps alone, by turns with it) %.4f %%\n",
      idleRuns.size(), cpuShare, floorShare);
  std::printf("median ratio idle/floor: %.3f\n", ratio);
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
  std::printf("  idle CPU <= 0.05 %% of one core:       %s (%.4f %%, median) [floor: %.4f %%]\n",
              Verdict(cpuShare <= 0.05), cpuShare, floorShare);
  std::printf("  idle CPU <= 1.15 times the sleep floor: %s (median ratio %.3f)\n",
              Verdict(ratio <= 1.15), ratio);
  std::printf("  no heap allocation per idle cycle:    %s (%.3f)\n", Verdict(idleAllocs == 0),
              allocsPerCycle);
  std::printf("load average at the end: %s", LoadAverage().c_str());
  return 0;
}
