#include "sim/device_model.h"

#include <algorithm>

namespace OrvaneHID::sim {

namespace wire = OrvaneHID::wire;

const char* InputReportsName(InputReports reports) {
  return reports == InputReports::kNumbered ? "numbered" : "unnumbered";
}

// Host reports start with a lead byte even when the device uses no report ids; on the wire that
// byte is missing for unnumbered reports. So {0x00, 0x04, 0x41} travels as {0x04, 0x41}.
Bytes WireReport(const Bytes& hostReport, InputReports reports) {
  if (reports == InputReports::kNumbered || hostReport.empty()) return hostReport;
  return Bytes(hostReport.begin() + 1, hostReport.end());
}

namespace {

// A vendor-defined application collection holding one report of count bytes;
// id 0 leaves the Report ID item out.
Bytes ReportDescriptor(std::uint8_t id, std::size_t count, bool input) {
  Bytes d = {0x06, 0x00, 0xFF,                 // usage page (vendor defined)
             0x09, 0x01,                       // usage 1
             0xA1, 0x01};                      // collection (application)
  if (id != 0) d.insert(d.end(), {0x85, id});  // report ID
  d.insert(d.end(), {0x09, 0x02,               // usage 2
                     0x15, 0x00,               // logical minimum 0
                     0x26, 0xFF, 0x00,         // logical maximum 255
                     0x75, 0x08,               // report size: 8 bits
                     0x95, static_cast<std::uint8_t>(count),
                     static_cast<std::uint8_t>(input ? 0x81 : 0x91), 0x02,  // data, var, abs
                     0xC0});                                                // end collection
  return d;
}

}  // namespace

Bytes InputReportDescriptor(InputReports reports) {
  // The report size includes the lead byte, which the descriptor's count must not, hence the minus
  // one.
  return ReportDescriptor(LeadByte(reports), kInputReportSize - 1, true);
}

Bytes OutputReportDescriptor() {
  return ReportDescriptor(kOutputReportId, kOutputReportSize - 1, false);
}

void DeviceModel::SetReadyBehaviour(ReadyBehaviour behaviour, std::uint32_t readyDelayMs) {
  behaviour_ = behaviour;
  readyDelayMs_ = readyDelayMs;
}

bool DeviceModel::Ready(std::uint64_t nowMs) const {
  if (!state_.enabled) return false;
  switch (behaviour_) {
    case ReadyBehaviour::kReady:
      return true;
    case ReadyBehaviour::kNeverReady:
      return false;
    case ReadyBehaviour::kAfterDelay:
      // The delay runs from the moment of enabling: enabled at 1000 with a delay of 200, the
      // device is ready from 1200 on.
      return nowMs >= enabledAtMs_ + readyDelayMs_;
  }
  return false;
}

// Resets what a power cut would lose, including the counts in the state. The configured ready
// behaviour, delays and report layout are kept.
void DeviceModel::PowerOn() {
  state_ = DeviceState{};
  lastSignal_ = LastSignal::kNone;
  enabledAtMs_ = 0;
}

// One beep for a good read, three for a bad one. The lights are set later, at the end of
// OnOutputReport, from the signal stored here.
void DeviceModel::Signal(bool good) {
  lastSignal_ = good ? LastSignal::kGood : LastSignal::kBad;
  state_.beeps += good ? 1 : 3;
  ++(good ? state_.goodReads : state_.badReads);
}

std::vector<InputReport> DeviceModel::OnOutputReport(const std::uint8_t* report, std::size_t size,
                                                     std::uint64_t nowMs) {
  std::vector<InputReport> replies;
  wire::OutputReportFields fields;
  if (!wire::DecodeOutputReport(report, size, &fields)) return replies;

  if (fields.hostEnable && !state_.enabled) enabledAtMs_ = nowMs;
  state_.enabled = fields.hostEnable;

  const std::size_t carried = fields.carried;
  const std::uint8_t* payload = fields.payload;
  for (std::size_t i = 0; i < carried; ++i) {
    const std::uint8_t b = payload[i];
    if (b == wire::kEsc && i + 1 < carried &&
        (payload[i + 1] == wire::kVisibleLight || payload[i + 1] == wire::kDefaultLight)) {
      state_.lightMode =
          payload[i + 1] == wire::kVisibleLight ? LightMode::kVisible : LightMode::kDefault;
      ++state_.lightModeCommands;
      replies.push_back({replyDelayMs_, StatusReport(Ready(nowMs), inputReports_)});
      ++i;
    } else if (b == wire::kBel || b == wire::kNak) {
      Signal(b == wire::kBel);
    }
  }

  state_.greenLight = lastSignal_ == LastSignal::kGood;
  state_.redLight = !state_.enabled || lastSignal_ == LastSignal::kBad;
  return replies;
}

std::vector<InputReport> DeviceModel::Scan(const std::string& text, const ScanOptions& options,
                                           std::uint64_t nowMs) {
  const bool ready = Ready(nowMs);
  if (!ready && !options.force) return {};
  ++state_.scans;
  // A new document ends the display of the previous result, so the lights fall back to showing
  // whether the device is enabled.
  lastSignal_ = LastSignal::kNone;
  state_.greenLight = false;
  state_.redLight = !state_.enabled;
  // A forced scan on a device that is not ready goes out with the ready bit clear.
  return EncodeDocument(text, options, ready, inputReports_);
}

Bytes DeviceModel::StatusReport(bool ready, InputReports layout) {
  Bytes report(kInputReportSize, 0);
  report[0] = LeadByte(layout);
  report[wire::kCountAt] = wire::CountByte(0, ready);
  return report;
}

std::vector<InputReport> DeviceModel::EncodeDocument(const std::string& text,
                                                     const ScanOptions& options, bool ready,
                                                     InputReports layout) {
  Bytes bytes;
  if (options.framed) bytes = {wire::kFs, wire::kStx};
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (options.framed) bytes.insert(bytes.end(), {wire::kEtx, wire::kGs});

  const std::size_t perBlock =
      std::clamp<std::size_t>(options.textBytesPerBlock, 1, kMaxTextPerBlock);
  const std::size_t perReport =
      std::clamp<std::size_t>(options.blocksPerReport, 1, kMaxBlocksPerReport);
  std::vector<InputReport> reports;
  std::size_t next = 0;
  std::uint32_t offset = options.firstDelayMs;
  while (next < bytes.size()) {
    InputReport r{offset, Bytes(kInputReportSize, 0)};
    r.bytes[0] = LeadByte(layout);
    for (std::size_t block = 0; block < perReport && next < bytes.size(); ++block) {
      const std::size_t n = std::min(perBlock, bytes.size() - next);
      std::uint8_t* at = r.bytes.data() + block * kBlockSize;
      at[wire::kCountAt] = wire::CountByte(n, ready);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), n, at + wire::kTextAt);
      next += n;
    }
    reports.push_back(std::move(r));
    offset += options.gapMs;
  }
  return reports;
}

}  // namespace OrvaneHID::sim
