#include "sim/device_model.h"

#include <algorithm>

namespace sim {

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
      return nowMs >= enabledAtMs_ + readyDelayMs_;
  }
  return false;
}

void DeviceModel::PowerOn() {
  state_ = DeviceState{};
  lastSignal_ = LastSignal::kNone;
  enabledAtMs_ = 0;
}

void DeviceModel::Signal(bool good) {
  lastSignal_ = good ? LastSignal::kGood : LastSignal::kBad;
  state_.beeps += good ? 1 : 3;
  ++(good ? state_.goodReads : state_.badReads);
}

std::vector<InputReport> DeviceModel::OnOutputReport(const std::uint8_t* report, std::size_t size,
                                                     std::uint64_t nowMs) {
  std::vector<InputReport> replies;
  if (size != kOutputReportSize || report[0] != kOutputReportId) return replies;

  const bool enable = (report[1] & kHostEnableBit) != 0;
  if (enable && !state_.enabled) enabledAtMs_ = nowMs;
  state_.enabled = enable;

  // The length counts every payload byte the host had; only six travel.
  const std::size_t carried = std::min<std::size_t>(report[1] & 0x7F, kOutputReportSize - 2);
  const std::uint8_t* payload = report + 2;
  for (std::size_t i = 0; i < carried; ++i) {
    const std::uint8_t b = payload[i];
    if (b == kEsc && i + 1 < carried &&
        (payload[i + 1] == kVisibleLight || payload[i + 1] == kDefaultLight)) {
      state_.lightMode =
          payload[i + 1] == kVisibleLight ? LightMode::kVisible : LightMode::kDefault;
      ++state_.lightModeCommands;
      replies.push_back({replyDelayMs_, StatusReport(Ready(nowMs))});
      ++i;
    } else if (b == kBel || b == kNak) {
      Signal(b == kBel);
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
  lastSignal_ = LastSignal::kNone;
  state_.greenLight = false;
  state_.redLight = !state_.enabled;
  return EncodeDocument(text, options, ready);
}

Bytes DeviceModel::StatusReport(bool ready) {
  Bytes report(kInputReportSize, 0);
  report[0] = kInputReportId;
  report[1] = ready ? kReadyBit : 0;
  return report;
}

std::vector<InputReport> DeviceModel::EncodeDocument(const std::string& text,
                                                     const ScanOptions& options, bool ready) {
  Bytes bytes;
  if (options.framed) bytes = {kFs, kStx};
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (options.framed) bytes.insert(bytes.end(), {kEtx, kGs});

  const std::size_t perBlock =
      std::clamp<std::size_t>(options.textBytesPerBlock, 1, kMaxTextPerBlock);
  const std::size_t perReport =
      std::clamp<std::size_t>(options.blocksPerReport, 1, kMaxBlocksPerReport);
  std::vector<InputReport> reports;
  std::size_t next = 0;
  std::uint32_t offset = options.firstDelayMs;
  while (next < bytes.size()) {
    InputReport r{offset, Bytes(kInputReportSize, 0)};
    r.bytes[0] = kInputReportId;
    for (std::size_t block = 0; block < perReport && next < bytes.size(); ++block) {
      const std::size_t n = std::min(perBlock, bytes.size() - next);
      std::uint8_t* at = r.bytes.data() + block * kBlockSize;
      at[1] = static_cast<std::uint8_t>(n | (ready ? kReadyBit : 0));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), n, at + 2);
      next += n;
    }
    reports.push_back(std::move(r));
    offset += options.gapMs;
  }
  return reports;
}

}  // namespace sim
