// Where the trace goes on Linux: the setting is ORVANE_TRACE, the lines go to
// stderr.
#include <cstdio>
#include <cstdlib>

#include "platform/trace.h"

namespace OrvaneHID::platform {
namespace trace {

std::string SystemSetting() {
  const char* value = std::getenv("ORVANE_TRACE");
  return value ? value : "";
}

void SystemWrite(const std::string& line) noexcept {
  // One write per line, so that lines of two threads do not mix.
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace trace
}  // namespace OrvaneHID::platform
