// The reader's reports as bytes: their sizes and IDs, the block layout of an
// input report, the bits of its count and control bytes, the command and
// framing bytes, and the functions that build and take apart each report.
// Pure byte logic with no platform call: the transport writes and reads by
// it, the simulated device answers by it. tests/wire/wire_test.cpp holds it.
//
// - Output report (host to device), 8 bytes: report ID 2, a control byte
//   (bit 7 = host enable, bits 0-6 = payload length), 6 payload bytes.
// - Input report (device to host), 64 bytes as the host's system hands them
//   to a reader of the interface: consecutive 9-byte blocks, each a lead byte,
//   a count byte (bits 0-2 = number of text bytes, bit 7 = ready) and 7 text
//   bytes, of which the first `count` are text. The lead byte of the first
//   block is the report ID of a numbered report, or the 0 that the system
//   puts in front of an unnumbered one (which the device sends as 63 bytes);
//   the other blocks' lead bytes are 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvaneHID::wire {

// Output reports.
constexpr std::uint8_t kOutputReportId = 2;
constexpr std::size_t kOutputReportSize = 8;
constexpr std::size_t kControlAt = 1;
constexpr std::size_t kPayloadAt = 2;
constexpr std::size_t kPayloadBytes = kOutputReportSize - kPayloadAt;  // 6
constexpr std::uint8_t kHostEnableBit = 0x80;
constexpr std::uint8_t kPayloadLengthMask = 0x7F;

using OutputReport = std::array<std::uint8_t, kOutputReportSize>;

// The report that carries payload with the host-enable bit as given. The
// control byte's length counts every payload byte, though only the first six
// travel; a payload of one 0 byte is the status report, which carries none.
// False, with the report left as the status report, when the enable bit and
// the length together do not fit the control byte.
bool EncodeOutputReport(bool hostEnable, const std::vector<std::uint8_t>& payload,
                        OutputReport* report);

// An output report taken apart.
struct OutputReportFields {
  bool hostEnable = false;
  std::size_t carried = 0;  // payload bytes it holds: its length, at most six
  const std::uint8_t* payload = nullptr;
};
// False for bytes that are not an output report (not 8 bytes, or not ID 2).
bool DecodeOutputReport(const std::uint8_t* report, std::size_t size, OutputReportFields* fields);

// Input reports.
constexpr std::uint8_t kInputReportId = 1;
constexpr std::size_t kInputReportSize = 64;
constexpr std::size_t kBlockSize = 9;
constexpr std::size_t kCountAt = 1;  // in a block
constexpr std::size_t kTextAt = 2;   // in a block
constexpr std::size_t kMaxTextPerBlock = 7;
// Seven whole blocks fit in 64 bytes (the eighth would start at 63).
constexpr std::size_t kMaxBlocksPerReport = 7;
constexpr std::uint8_t kTextCountMask = 0x07;
constexpr std::uint8_t kReadyBit = 0x80;

// A block's count byte: text bytes 0..7 and the ready bit.
constexpr std::uint8_t CountByte(std::size_t textBytes, bool ready) {
  return static_cast<std::uint8_t>((textBytes & kTextCountMask) | (ready ? kReadyBit : 0));
}
constexpr std::size_t TextCount(std::uint8_t countByte) { return countByte & kTextCountMask; }
constexpr bool IsReady(std::uint8_t countByte) { return (countByte & kReadyBit) != 0; }

// Command bytes the reader understands in an output report's payload, and
// the names command text gives them.
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kVisibleLight = 'V';  // after ESC
constexpr std::uint8_t kDefaultLight = 'I';  // after ESC
struct CommandName {
  const wchar_t* name;
  std::uint8_t byte;
};
constexpr CommandName kCommandNames[] = {{L"ESC", kEsc}, {L"BEL", kBel}, {L"NAK", kNak}};

// The framing of a scanned document: FS STX, the text, ETX GS.
constexpr std::uint8_t kFs = 28, kStx = 2, kEtx = 3, kGs = 29;

}  // namespace OrvaneHID::wire
