// The two layouts of the reader's input reports, for the suites that run
// over both: INSTANTIATE_TEST_SUITE_P(Variants, Suite, kInputReportVariants,
// InputReportVariantName).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/device_model.h"

namespace orvane_test {

namespace sim = OrvaneHID::sim;

inline const auto kInputReportVariants =
    ::testing::Values(sim::InputReports::kUnnumbered, sim::InputReports::kNumbered);

inline std::string InputReportVariantName(const ::testing::TestParamInfo<sim::InputReports>& info) {
  return sim::InputReportsName(info.param);
}

}  // namespace orvane_test
