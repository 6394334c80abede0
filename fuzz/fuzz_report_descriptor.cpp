// The report descriptor walker on any bytes: it never reads past the end,
// and what it accepts is consistent (lengths within 16 bits, an ID set only
// for numbered reports, no ID 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/hid_report_descriptor.h"

using namespace OrvaneHID;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto layout = platform::hidraw::ParseReportDescriptor(data, size);
  if (!layout) return 0;
  for (const auto* kind : {&layout->input, &layout->output, &layout->feature}) {
    if (kind->byteLength > 0xFFFF || kind->ids.test(0)) std::abort();
    if (kind->numbered != kind->ids.any()) std::abort();
    if (kind->byteLength == 0 && kind->numbered) std::abort();
  }
  return 0;
}
