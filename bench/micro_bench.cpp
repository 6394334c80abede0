// Micro-benchmarks of the transport's and the reader object's own work:
// decoding input reports, removing the framing, encoding commands into output
// reports, and discovery over a growing list of interfaces. Every platform call
// completes at once (bench::MemoryBus), so no figure here contains a wait.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/memory_bus.h"
#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_bus.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace {

using OrvaneHID::Text;

// Installs a bus for the benchmark's thread and gives it an open transport.
class OpenBus {
 public:
  explicit OpenBus(int others = 0) : bus_(others), scope_(bus_) {
    modHidAPIs::FindReader();
    modHidAPIs::OpenHIDInterfaces();
  }
  ~OpenBus() { modHidAPIs::DiscardThreadState(); }
  bench::MemoryBus& bus() { return bus_; }

 private:
  bench::MemoryBus bus_;
  platform::ScopedThreadHidPlatform scope_;
};

// A full 64-byte report: seven blocks of seven text bytes (the eighth block
// start, at 63, holds nothing). Decoding rewrites the count bytes, so each
// iteration starts from a fresh copy; the copy is 66 bytes and part of the
// figure. The text keeps its capacity, as it does across the reports of one
// read call.
void BM_DecodeInputReport(benchmark::State& state, const std::string& bytes) {
  const std::vector<std::uint8_t> report = bench::ToReports(bytes)[0];
  std::uint8_t pristine[modHidAPIs::kReceiveBufferSize] = {};
  std::memcpy(pristine, report.data(), report.size());
  std::uint8_t buffer[modHidAPIs::kReceiveBufferSize];
  Text text;
  text.reserve(64);
  for (auto _ : state) {
    std::memcpy(buffer, pristine, sizeof(buffer));
    text.clear();
    OrvaneHID::Boolean cr = OrvaneHID::kFalse;
    benchmark::DoNotOptimize(modHidAPIs::DecodeInputReport(buffer, 64, &text, &cr));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * 64);
}

std::string CrTerminatedFragments() {
  std::string bytes;
  for (int i = 0; i < 7; ++i) bytes += "ABCDEF\r";
  return bytes;
}

BENCHMARK_CAPTURE(BM_DecodeInputReport, plain, std::string(49, 'K'));
// Seven CR-terminated fragments: every block takes the CR/LF path.
BENCHMARK_CAPTURE(BM_DecodeInputReport, crlf, CrTerminatedFragments());

// A whole document through ReadData: every report of it, back to back, then
// the read that delivers nothing. Argument: lines of 44 characters.
void BM_ReadDocument(benchmark::State& state) {
  OpenBus open;
  const std::string doc = bench::FramedDocument(static_cast<int>(state.range(0)));
  open.bus().reports = bench::ToReports(doc);
  for (auto _ : state) {
    open.bus().Replay();
    Text text = modHidAPIs::ReadData(100);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reports"] = static_cast<double>(open.bus().reports.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ReadDocument)->Arg(1)->Arg(3)->Arg(20);

// The framing of a delivered text removed in place. The text is re-filled
// from the read each time without a new allocation.
void BM_StripFraming(benchmark::State& state) {
  const std::string doc = bench::FramedDocument(static_cast<int>(state.range(0)));
  const Text framed(doc.begin(), doc.end());
  Text text;
  text.reserve(framed.size());
  for (auto _ : state) {
    text.assign(framed);
    OrvaneHID::clsLKM260::StripFraming(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(framed.size()));
}
BENCHMARK(BM_StripFraming)->Arg(1)->Arg(3);

// Command text to payload bytes only.
void BM_EncodeCommandText(benchmark::State& state) {
  static const Text kCommands[] = {L"ESCV", L"BEL", L"&H41&h07ESCNAKxy"};
  const Text& command = kCommands[state.range(0)];
  std::vector<std::uint8_t> payload;
  for (auto _ : state) {
    benchmark::DoNotOptimize(modHidAPIs::EncodeCommandText(command, OrvaneHID::kTrue, &payload));
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_EncodeCommandText)->Arg(0)->Arg(1)->Arg(2);

// Payload to output report and write: report building, the per-write event
// and the completed write.
void BM_WriteReport(benchmark::State& state) {
  OpenBus open;
  const std::vector<std::uint8_t> payload = {0x1B, 0x56};
  for (auto _ : state) benchmark::DoNotOptimize(modHidAPIs::writedatawithdata(payload));
  if (open.bus().writes != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("not every report was written");
}
BENCHMARK(BM_WriteReport);

// The same write over the simulated bus, which keeps a log of every report;
// the log is emptied now and then outside the timing.
void BM_WriteReportSimulatedBus(benchmark::State& state) {
  platform::VirtualClock clock;
  platform::ScopedThreadClock clockScope(clock);
  sim::SimulatedBus bus(clock);
  const sim::ReaderId device = bus.AddReader();
  platform::ScopedThreadHidPlatform scope(bus);
  if (!modHidAPIs::FindReader() || !modHidAPIs::OpenHIDInterfaces()) {
    state.SkipWithError("the simulated reader did not open");
    return;
  }
  const std::vector<std::uint8_t> payload = {0x1B, 0x56};
  std::int64_t sinceClear = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(modHidAPIs::writedatawithdata(payload));
    if (++sinceClear == 4096) {
      state.PauseTiming();
      bus.ClearOutputLog(device);
      sinceClear = 0;
      state.ResumeTiming();
    }
  }
  modHidAPIs::DiscardThreadState();
}
BENCHMARK(BM_WriteReportSimulatedBus);

// The whole good-read signal: encoding, report building and the write.
void BM_SignalReadResult(benchmark::State& state) {
  OpenBus open;
  for (auto _ : state) modHidAPIs::SignalReadResult(OrvaneHID::kTrue);
  if (open.bus().writes != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("not every report was written");
}
BENCHMARK(BM_SignalReadResult);

// Discovery with the reader listed after N other interfaces: the search opens
// and queries each, so the time should grow linearly with N.
void BM_FindReader(benchmark::State& state) {
  bench::MemoryBus bus(static_cast<int>(state.range(0)));
  platform::ScopedThreadHidPlatform scope(bus);
  for (auto _ : state) {
    if (!modHidAPIs::FindReader()) {
      state.SkipWithError("reader not found");
      break;
    }
  }
  modHidAPIs::DiscardThreadState();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindReader)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

// One idle poll cycle of an open, enabled reader object on the simulated bus,
// on a virtual clock: the 40 ms timer and the 100 ms read wait take no time,
// so this is the CPU the cycle itself costs with warm caches.
void BM_IdlePollCycle(benchmark::State& state) {
  platform::VirtualClock clock;
  platform::ScopedThreadClock clockScope(clock);
  sim::SimulatedBus bus(clock);
  bus.AddReader();
  platform::ScopedThreadHidPlatform scope(bus);
  OrvaneHID::clsLKM260::Ref reader = OrvaneHID::clsLKM260::Create();
  reader->OpenDevice();
  reader->SetDeviceEnabled(OrvaneHID::kTrue);
  if (!reader->GetDeviceEnabled()) {
    state.SkipWithError("the simulated reader did not enable");
    return;
  }
  const std::uint64_t start = clock.NowMs();
  for (auto _ : state) platform::RunMessageLoopFor(140);
  state.counters["virtual_ms_per_cycle"] =
      static_cast<double>(clock.NowMs() - start) / static_cast<double>(state.iterations());
  reader->CloseDevice();
}
BENCHMARK(BM_IdlePollCycle);

}  // namespace

BENCHMARK_MAIN();
