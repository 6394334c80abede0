// The system's message texts for the error codes the transport meets, for
// platforms that have no message table of their own (the hidraw platform and
// the simulated bus). On Windows the system's FormatMessageA is used instead.
#pragma once

#include <cstdint>

namespace OrvaneHID::platform {

// FormatMessageA from that table: copies the text, with its terminator, into
// buffer (size characters) and returns the characters stored. On failure it
// returns 0 and sets *error to what the system's last error would be.
std::uint32_t FormatSystemMessage(std::uint32_t flags, std::uint32_t code, char* buffer,
                                  std::uint32_t size, std::uint32_t* error);

}  // namespace OrvaneHID::platform
