#include "platform/linux/hid_report_descriptor.h"

#include <array>
#include <vector>

namespace OrvaneHID::platform {
namespace hidraw {

namespace {

// Item types and the tags the walker follows.
enum : std::uint8_t { kMain = 0, kGlobal = 1 };
enum : std::uint8_t { kInput = 0x8, kOutput = 0x9, kFeature = 0xB };
enum : std::uint8_t {
  kReportSize = 0x7,
  kReportId = 0x8,
  kReportCount = 0x9,
  kPush = 0xA,
  kPop = 0xB
};
constexpr std::uint8_t kLongItem = 0xFE;
// The system keeps report lengths in 16 bits, the lead byte included.
constexpr std::uint64_t kMaxReportBits = 8ull * 0xFFFE;
// Deeper than any real descriptor nests its Push items.
constexpr std::size_t kMaxPushDepth = 32;

struct Globals {
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t reportId = 0;
};

}  // namespace

std::optional<ReportLayout> ParseReportDescriptor(const std::uint8_t* d, std::size_t size) {
  // Bits of each report so far, by kind (input, output, feature) and ID.
  std::vector<std::array<std::uint64_t, 256>> bits(3);
  for (auto& kind : bits) kind.fill(0);
  bool anyId = false, anyUnnumbered = false;
  Globals g;
  std::vector<Globals> stack;

  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t prefix = d[at];
    if (prefix == kLongItem) {
      // The length byte is read only once three bytes are known to remain, which also keeps the
      // second subtraction from wrapping.
      if (size - at < 3 || size - at - 3 < d[at + 1]) return std::nullopt;
      at += 3u + d[at + 1];
      continue;
    }
    // A size code of 3 means four data bytes. Prefix 0x75, say, is a global item with tag 7,
    // Report Size, and one data byte.
    const std::size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (size - at - 1 < dataSize) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < dataSize; ++i)
      value |= static_cast<std::uint32_t>(d[at + 1 + i]) << (8 * i);
    const std::uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
    at += 1 + dataSize;

    if (type == kGlobal) {
      switch (tag) {
        case kReportSize:
          g.reportSize = value;
          break;
        case kReportCount:
          g.reportCount = value;
          break;
        case kReportId:
          if (value == 0 || value > 255) return std::nullopt;
          g.reportId = value;
          anyId = true;
          break;
        case kPush:
          if (stack.size() == kMaxPushDepth) return std::nullopt;
          stack.push_back(g);
          break;
        case kPop:
          if (stack.empty()) return std::nullopt;
          g = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    } else if (type == kMain && (tag == kInput || tag == kOutput || tag == kFeature)) {
      const int kind = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
      std::uint64_t& total = bits[kind][g.reportId];
      // Widened before multiplying, since both factors may use all 32 bits; the product plus a
      // total within the limit still fits 64 bits.
      total += static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
      if (total > kMaxReportBits) return std::nullopt;
      // Judged only after the walk, as the first Report ID may follow a main item.
      if (g.reportId == 0) anyUnnumbered = true;
    }
  }
  // Once a descriptor numbers its reports, every report needs a number.
  if (anyId && anyUnnumbered) return std::nullopt;

  ReportLayout layout;
  ReportKind* kinds[3] = {&layout.input, &layout.output, &layout.feature};
  for (int kind = 0; kind < 3; ++kind) {
    for (std::size_t id = 0; id < 256; ++id) {
      const std::uint64_t b = bits[kind][id];
      if (b == 0) continue;
      // Rounds up to whole bytes and adds the lead byte: 512 bits give 65, 12 bits give 3.
      const auto length = static_cast<std::uint32_t>((b + 7) / 8 + 1);
      if (length > kinds[kind]->byteLength) kinds[kind]->byteLength = length;
      if (id != 0) {
        kinds[kind]->numbered = true;
        kinds[kind]->ids.set(id);
      }
    }
  }
  return layout;
}

}  // namespace hidraw
}  // namespace OrvaneHID::platform
