// Types shared by the reader object, the transport and the poll timer.
#pragma once

#include <cstdint>
#include <string>

namespace OrvaneHID {

// The automation boolean: 16 bits, true is -1, and any non-zero value counts
// as true.
using Boolean = std::int16_t;
constexpr Boolean kTrue = -1;
constexpr Boolean kFalse = 0;

// Result codes, from the point-of-sale result-code set.
enum ResultCode : std::int32_t {
  OPOS_SUCCESS = 0,
  OPOS_E_ILLEGAL = 106,
  OPOS_E_NOEXIST = 109,
  OPOS_E_FAILURE = 111,
};

// Text as clients see it: a counted wide-character string.
using Text = std::wstring;

}  // namespace OrvaneHID
