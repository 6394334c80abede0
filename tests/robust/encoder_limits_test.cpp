// The command text encoder at the edge of its 16-bit positions: the last
// texts that encode and the first that do not, with and without token
// parsing. Positions count from 1; a step that would move past 32,767 fails
// the encoding, and with parsing on so does a plain character whose
// hexadecimal digits would start past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace robust {
namespace {

struct Limit {
  const char* name;
  std::wstring text;
  OrvaneHID::Boolean parse;
  bool encodes;
  std::size_t bytes;  // payload length when it encodes
};

std::wstring As(std::size_t n) { return std::wstring(n, L'A'); }

class EncoderLimits : public ::testing::TestWithParam<Limit> {};

TEST_P(EncoderLimits, EncodesUpToTheLastPosition) {
  const Limit& c = GetParam();
  std::vector<std::uint8_t> payload;
  EXPECT_EQ(modHidAPIs::EncodeCommandText(c.text, c.parse, &payload), c.encodes);
  if (c.encodes) {
    EXPECT_EQ(payload.size(), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, EncoderLimits,
    ::testing::Values(
        Limit{"plain_32766", As(32766), OrvaneHID::kFalse, true, 32766},
        Limit{"plain_32767", As(32767), OrvaneHID::kFalse, false, 0},
        Limit{"parsed_32765", As(32765), OrvaneHID::kTrue, true, 32765},
        Limit{"parsed_32766", As(32766), OrvaneHID::kTrue, false, 0},
        Limit{"token_ending_at_32766", As(32763) + L"ESC", OrvaneHID::kTrue, true, 32764},
        Limit{"token_ending_at_32767", As(32764) + L"ESC", OrvaneHID::kTrue, false, 0},
        Limit{"hex_ending_at_32765", As(32761) + L"&H41", OrvaneHID::kTrue, true, 32762},
        Limit{"hex_ending_at_32766", As(32762) + L"&H41", OrvaneHID::kTrue, true, 32763},
        Limit{"hex_ending_at_32767", As(32763) + L"&H41", OrvaneHID::kTrue, false, 0}),
    [](const ::testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robust
