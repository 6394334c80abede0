// The tools' --simulate: a simulated reader on a simulated HID bus, with a
// person who scans sample documents one after another, and a display of what
// that person sees and hears at the reader (lights, beeps). The documents
// themselves, and how a file of them is read, are in documents.h. Held by
// tests/orvane-read/documents_file_test.cpp and session_test.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "sim/device_model.h"
#include "sim/simulated_bus.h"
#include "tools/shared/documents.h"

namespace orvane_tools {

namespace sim = OrvaneHID::sim;

// What a run of the simulation may change.
struct SimulationConfig {
  // For tests of the tools: a simulated unplug after that many documents
  // (0: never).
  std::uint64_t unplugAfter = 0;
};

class Simulation {
 public:
  // What the reader shows goes to `display`. Uses the calling thread's clock.
  // The person scans `documents` in turn, starting over after the last.
  Simulation(const SimulationConfig& config, std::FILE* display,
             std::vector<SampleDocument> documents = SampleDocuments());
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  sim::SimulatedBus& Bus() { return bus_; }
  // The reader on the bus, for a client that unplugs and replugs it.
  sim::ReaderId Reader() const { return reader_; }

  // Starts the person at the reader: from now on, while the calling thread
  // pumps its messages, a sample document is scanned every kScanIntervalMs
  // whenever the reader accepts one, and the reader's lights and beeps are
  // shown as they change.
  void Start();

  // Shows what changed at the reader since the last call. The reader changes
  // only at a scan or at a call of the host, so with a call after each of
  // the host's calls the display keeps up without a timer of its own, and
  // adds no wake-up while nothing happens.
  void ShowChanges();

  static constexpr std::uint32_t kScanIntervalMs = 1500;

 private:
  static void OnScanTimer(std::uintptr_t id);
  void ScanNext();

  const SimulationConfig config_;
  std::FILE* display_;
  const std::vector<SampleDocument> documents_;
  sim::SimulatedBus bus_;
  sim::ReaderId reader_;
  sim::DeviceState shown_;
  bool shownOpen_ = false;  // the host had the reader's interfaces open
  std::uint64_t shownDropped_ = 0;
  std::size_t next_ = 0;
  std::uint64_t scanned_ = 0;
  std::uintptr_t scanTimer_ = 0;
};

}  // namespace orvane_tools
