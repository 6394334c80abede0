// orvane-read --simulate: a simulated reader on a simulated HID bus, with a
// person who scans sample documents one after another, and a display of what
// that person sees and hears at the reader (lights, beeps).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/device_model.h"
#include "sim/simulated_bus.h"
#include "tools/orvane-read/options.h"

namespace orvane_read {

struct SampleDocument {
  std::string kind;  // what the display calls it: "a passport"
  std::string text;  // lines, each ended by CR as the reader sends them
};

// The longest document a file may hold, in bytes (line ends included). The
// simulated reader sends one report of 49 text bytes per interrupt interval,
// and the reader object's poll reads for at most about a second, starting up
// to one 100 ms wait before the first report: a longer document could be
// delivered in two parts.
constexpr std::size_t kMaxDocumentBytes = 4096;

// A bound that no file of documents comes near; a file beyond it is not one.
constexpr std::size_t kMaxDocumentsFileBytes = 1 << 20;

// The sample documents, in the order they are scanned.
const std::vector<SampleDocument>& SampleDocuments();

// The documents of a file for --simulate-documents: one per paragraph, lines
// separated by LF or CR LF, paragraphs by blank lines (empty or only spaces
// and tabs). Every other byte is kept as it is, so damaged and hostile
// documents can be tested. False, with a message, when the content holds no
// document, holds a NUL byte (which the reader's framing cannot carry), or is
// too large to be a file of documents.
bool ParseDocuments(const std::string& content, const std::string& name,
                    std::vector<SampleDocument>* documents, std::string* error);

// Waits until a descriptor has data or its end; false when the run is to stop
// instead.
using WaitReadable = std::function<bool(int fd)>;

// Reads the file and parses it; false with a message when it cannot be read.
// A file that is no regular file (a FIFO, a pipe, a terminal) is read as its
// data comes, up to its end, each wait through `waitReadable` (by default a
// plain wait): when that returns false, so does this, with *stopped set and
// no message. The open itself never waits (a FIFO without a writer).
bool LoadDocuments(const std::string& path, std::vector<SampleDocument>* documents,
                   std::string* error, const WaitReadable& waitReadable = WaitReadable(),
                   bool* stopped = nullptr);

class Simulation {
 public:
  // What the reader shows goes to `display`. Uses the calling thread's clock.
  // The person scans `documents` in turn, starting over after the last.
  Simulation(const Options& options, std::FILE* display,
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

  // Shows what changed at the reader since the last call.
  void ShowChanges();

  static constexpr std::uint32_t kScanIntervalMs = 1500;
  static constexpr std::uint32_t kDisplayIntervalMs = 20;

 private:
  static void OnScanTimer(std::uintptr_t id);
  static void OnDisplayTimer(std::uintptr_t id);
  void ScanNext();

  const Options& options_;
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
  std::uintptr_t displayTimer_ = 0;
};

}  // namespace orvane_read
