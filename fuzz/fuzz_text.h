// Fuzz input as text: each byte is one character, and 0xFF followed by two
// bytes is one character of that 16-bit value, so wide characters are reached.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/orvane_types.h"

namespace fuzz {

inline OrvaneHID::Text Characters(const std::uint8_t* data, std::size_t size) {
  OrvaneHID::Text text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      text.push_back(static_cast<wchar_t>(data[i + 1] << 8 | data[i + 2]));
      i += 2;
    } else {
      text.push_back(static_cast<wchar_t>(data[i]));
    }
  }
  return text;
}

}  // namespace fuzz
