// The document reader as a device: what it does with the output reports the
// host sends and which input reports it sends back.
//
// Pure logic, with no platform types and no timing mechanics: every call takes
// the current time in milliseconds (any monotonic origin) and returns the
// input reports to send, each with an offset from that moment. Whoever drives
// the model (the simulated HID bus, a USB gadget program) schedules them. The
// reports' bytes are those of wire/reports.h. tests/sim/sim_test.cpp holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneHID/wire/reports.h"
#include "OrvaneHID/wire/timings.h"

namespace OrvaneHID::sim {

using Bytes = std::vector<std::uint8_t>;

// The reader's report layout, command bytes and framing under the names the
// simulator's users know them by.
using OrvaneHID::wire::kBel;
using OrvaneHID::wire::kBlockSize;
using OrvaneHID::wire::kDefaultLight;
using OrvaneHID::wire::kEsc;
using OrvaneHID::wire::kEtx;
using OrvaneHID::wire::kFs;
using OrvaneHID::wire::kGs;
using OrvaneHID::wire::kHostEnableBit;
using OrvaneHID::wire::kInputReportId;
using OrvaneHID::wire::kInputReportSize;
using OrvaneHID::wire::kInterruptIntervalMs;
using OrvaneHID::wire::kMaxBlocksPerReport;
using OrvaneHID::wire::kMaxTextPerBlock;
using OrvaneHID::wire::kNak;
using OrvaneHID::wire::kOutputReportId;
using OrvaneHID::wire::kOutputReportSize;
using OrvaneHID::wire::kReadyBit;
using OrvaneHID::wire::kStx;
using OrvaneHID::wire::kVisibleLight;

// How the reader's interface 0 sends its input reports: unnumbered (63 bytes
// on the wire, no Report ID in its descriptor; the usual reader) or numbered
// with ID kInputReportId (64 bytes, the ID first).
enum class InputReports { kUnnumbered, kNumbered };
// "unnumbered" or "numbered".
const char* InputReportsName(InputReports reports);
// The first byte of an input report as the host's system hands it over.
constexpr std::uint8_t LeadByte(InputReports reports) {
  return reports == InputReports::kNumbered ? kInputReportId : 0;
}
// The bytes the device puts on the wire for a report in the host's layout:
// an unnumbered report goes without its lead byte.
Bytes WireReport(const Bytes& hostReport, InputReports reports);
// The report descriptors of the two interfaces: a vendor collection with
// one report each.
Bytes InputReportDescriptor(InputReports reports);
Bytes OutputReportDescriptor();

// One input report the device wants sent, offsetMs after the moment of the
// call that produced it (offsets of one batch never decrease).
struct InputReport {
  std::uint32_t offsetMs = 0;
  Bytes bytes;
};

enum class LightMode { kDefault, kVisible };

// When the reader counts as ready once the host has enabled it.
enum class ReadyBehaviour {
  kReady,       // at once
  kNeverReady,  // never
  kAfterDelay,  // readyDelayMs after the host enabled it
};

struct ScanOptions {
  std::uint32_t firstDelayMs = 0;                     // until the first report
  std::uint32_t gapMs = kInterruptIntervalMs;         // between reports; 0: all at once
  std::size_t textBytesPerBlock = kMaxTextPerBlock;   // 1..7
  std::size_t blocksPerReport = kMaxBlocksPerReport;  // 1..7
  bool framed = true;                                 // FS STX before the text, ETX GS after it
  bool force = false;                                 // scan even while disabled or not ready
};

// What a person looking at the reader would see and hear.
struct DeviceState {
  bool enabled = false;     // the last output report had the host-enable bit
  bool redLight = true;     // on while not enabled, and after a bad read
  bool greenLight = false;  // on after a good read, until the next scan or signal
  int beeps = 0;            // every beep since power-on
  LightMode lightMode = LightMode::kDefault;
  int goodReads = 0;  // good-read signals received
  int badReads = 0;   // bad-read signals received
  int lightModeCommands = 0;
  int scans = 0;  // documents sent
};

class DeviceModel {
 public:
  void SetReadyBehaviour(ReadyBehaviour behaviour, std::uint32_t readyDelayMs = 0);
  // Delay between a light-mode command and its reply.
  void SetReplyDelay(std::uint32_t ms) { replyDelayMs_ = ms; }
  void SetInputReports(InputReports reports) { inputReports_ = reports; }
  InputReports GetInputReports() const { return inputReports_; }

  // Takes one output report (size bytes; a report that is not 8 bytes with
  // report ID 2 is ignored) received at nowMs and returns the replies.
  std::vector<InputReport> OnOutputReport(const std::uint8_t* report, std::size_t size,
                                          std::uint64_t nowMs);

  // The user scans a document. Returns its reports; none when the reader does
  // not accept documents now (disabled or not ready) unless options.force.
  std::vector<InputReport> Scan(const std::string& text, const ScanOptions& options,
                                std::uint64_t nowMs);

  // Enabled by the host and ready by the ready behaviour.
  bool Ready(std::uint64_t nowMs) const;
  const DeviceState& State() const { return state_; }

  // Back to the power-on state (as after being plugged in again); the ready
  // behaviour, reply delay and input report layout are kept.
  void PowerOn();

  // The reports that carry a document: text bytes framed (or not), split
  // into blocks and reports; every count byte carries the ready bit.
  static std::vector<InputReport> EncodeDocument(const std::string& text,
                                                 const ScanOptions& options, bool ready,
                                                 InputReports layout);
  // A 64-byte report with no text whose first count byte holds the ready bit.
  static Bytes StatusReport(bool ready, InputReports layout);

 private:
  void Signal(bool good);

  DeviceState state_;
  ReadyBehaviour behaviour_ = ReadyBehaviour::kReady;
  std::uint32_t readyDelayMs_ = 0;
  std::uint32_t replyDelayMs_ = 0;
  InputReports inputReports_ = InputReports::kUnnumbered;
  std::uint64_t enabledAtMs_ = 0;
  enum class LastSignal { kNone, kGood, kBad } lastSignal_ = LastSignal::kNone;
};

}  // namespace OrvaneHID::sim
