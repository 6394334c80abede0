// A transport on a simulated bus in virtual time, for the transport suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/simulated_reader.h"
#include "tests/input_report_variants.h"
#include "transport/modHidAPIs.h"

namespace transport_test {

namespace platform = OrvaneHID::platform;
namespace sim = OrvaneHID::sim;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

using OrvaneHID::kFalse;
using OrvaneHID::kTrue;
using OrvaneHID::Text;
using sim::Bytes;

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// An input report of 64 bytes (or length bytes) that starts with the given
// bytes.
inline Bytes Report(std::initializer_list<int> start, std::size_t length = 64) {
  Bytes out = B(start);
  out.resize(length, 0);
  return out;
}

// One block of text with the ready bit set, as the first block of a report
// led by lead (the report ID, or 0 for an unnumbered report).
inline Bytes TextReport(const std::string& text, bool ready = true,
                        std::uint8_t lead = sim::kInputReportId) {
  Bytes out(64, 0);
  out[0] = lead;
  out[1] = static_cast<std::uint8_t>(text.size() | (ready ? 0x80 : 0));
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

// A scan of bare text (no framing), taken whatever the reader's state.
inline sim::ScanOptions Bare(std::uint32_t firstDelayMs = 0, std::uint32_t gapMs = 0) {
  sim::ScanOptions o;
  o.firstDelayMs = firstDelayMs;
  o.gapMs = gapMs;
  o.framed = false;
  o.force = true;
  return o;
}

inline std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof(buf), "%02X ", x);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// One reader plugged into a bus, installed for the test's thread. Every test
// ends with the thread's transport state discarded and nothing left open.
class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(const sim::ReaderConfig& config = sim::ReaderConfig())
      : reader_(clock_, config), bus_(reader_.Bus()), use_(bus_) {}

  void TearDown() override {
    modHidAPIs::DiscardThreadState();
    const sim::HandleCounts open = bus_.OpenHandles();
    EXPECT_EQ(open.files, 0u);
    EXPECT_EQ(open.events, 0u);
    EXPECT_EQ(open.deviceSets, 0u);
    EXPECT_EQ(bus_.EndlessWaits(), 0u);
  }

  // Finds and opens the reader; the output log starts empty afterwards.
  void Open() {
    ASSERT_EQ(modHidAPIs::FindReader(), kTrue);
    ASSERT_EQ(modHidAPIs::OpenHIDInterfaces(), kTrue);
    reader_.ClearOutputReports();
  }

  // Opens the reader and lets the host enable it.
  void OpenEnabled() {
    Open();
    modHidAPIs::SetReaderEnabled(kTrue);
    reader_.ClearOutputReports();
  }

  std::uint64_t Now() { return clock_.NowMs(); }
  modHidAPIs::TransportState& State() { return modHidAPIs::ThreadState(); }

  platform::VirtualClock clock_{1000};
  sim::SimulatedReader reader_;
  sim::SimulatedBus& bus_;
  sim::ScopedSimulation use_;
};

// The same, with the reader's input reports laid out as the parameter says.
class ReaderVariantTest : public TransportTest,
                          public ::testing::WithParamInterface<sim::InputReports> {
 protected:
  ReaderVariantTest() : TransportTest(ConfigFor(GetParam())) {}

  static sim::ReaderConfig ConfigFor(sim::InputReports reports) {
    sim::ReaderConfig config;
    config.inputReports = reports;
    return config;
  }
  // A report as this reader's reports read.
  Bytes TextReport(const std::string& text, bool ready = true) const {
    return transport_test::TextReport(text, ready, sim::LeadByte(GetParam()));
  }
};

}  // namespace transport_test
