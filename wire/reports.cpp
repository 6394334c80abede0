#include "wire/reports.h"

#include <algorithm>

namespace OrvaneHID::wire {

bool EncodeOutputReport(bool hostEnable, const std::vector<std::uint8_t>& payload,
                        OutputReport* report) {
  *report = OutputReport{kOutputReportId, hostEnable ? kHostEnableBit : std::uint8_t{0}};
  if (payload.size() == 1 && payload[0] == 0) return true;
  const std::size_t control = (*report)[kControlAt] + payload.size();
  if (control > 255) return false;
  (*report)[kControlAt] = static_cast<std::uint8_t>(control);
  std::copy_n(payload.begin(), std::min(payload.size(), kPayloadBytes),
              report->begin() + kPayloadAt);
  return true;
}

bool DecodeOutputReport(const std::uint8_t* report, std::size_t size, OutputReportFields* fields) {
  if (size != kOutputReportSize || report[0] != kOutputReportId) return false;
  fields->hostEnable = (report[kControlAt] & kHostEnableBit) != 0;
  fields->carried = std::min<std::size_t>(report[kControlAt] & kPayloadLengthMask, kPayloadBytes);
  fields->payload = report + kPayloadAt;
  return true;
}

}  // namespace OrvaneHID::wire
