// What a HID report descriptor says about a device's reports, as the Windows
// HID class driver reads it: which reports are numbered (carry a report ID
// first) and how long each kind of report is.
//
// The walker reads short items (and skips long ones) and follows only what
// shapes the reports: the global items Report Size, Report Count, Report ID,
// Push and Pop, and the main items Input, Output and Feature. A descriptor
// that cannot be read that far (an item cut short, a Report ID of 0 or above
// 255, a Pop without a Push, a report too long) is refused, as Windows refuses
// to start such a device.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace OrvaneHID::platform {
namespace hidraw {

struct ReportKind {
  // The system's report byte length: the longest report of this kind plus
  // the lead byte, which is the report ID of a numbered report and 0 in front
  // of an unnumbered one. 0 when the device has no report of this kind.
  std::uint32_t byteLength = 0;
  // Reports of this kind carry an ID; ids has every ID they use.
  bool numbered = false;
  std::bitset<256> ids;
};

struct ReportLayout {
  ReportKind input, output, feature;
};

std::optional<ReportLayout> ParseReportDescriptor(const std::uint8_t* descriptor, std::size_t size);

}  // namespace hidraw
}  // namespace OrvaneHID::platform
