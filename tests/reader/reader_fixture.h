// A reader object on the simulated bus, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_bus.h"
#include "timer/modTimer.h"

namespace reader_test {

namespace platform = OrvaneHID::platform;
namespace sim = OrvaneHID::sim;
namespace modTimer = OrvaneHID::modTimer;

using OrvaneHID::clsLKM260;
using OrvaneHID::kFalse;
using OrvaneHID::kTrue;
using OrvaneHID::OPOS_E_FAILURE;
using OrvaneHID::OPOS_E_ILLEGAL;
using OrvaneHID::OPOS_E_NOEXIST;
using OrvaneHID::OPOS_SUCCESS;
using OrvaneHID::Text;

// Records every event, and runs a test's action from inside each.
class RecordingSink final : public OrvaneHID::ReaderEvents {
 public:
  void DataEvent(const Text& vstrData) override {
    data.push_back(vstrData);
    if (onData) onData(vstrData);
  }
  void ClosedEvent(std::int32_t vlngCode) override {
    closed.push_back(vlngCode);
    if (onClosed) onClosed(vlngCode);
  }

  std::vector<Text> data;
  std::vector<std::int32_t> closed;
  std::function<void(const Text&)> onData;
  std::function<void(std::int32_t)> onClosed;
};

// An output report: the given bytes, padded with zeros to 8.
inline sim::Bytes Report(std::initializer_list<std::uint8_t> bytes) {
  sim::Bytes r(bytes);
  r.resize(sim::kOutputReportSize, 0);
  return r;
}

inline Text Wide(const std::string& s) { return Text(s.begin(), s.end()); }

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : reader(clsLKM260::Create()) { sink = Connect(reader); }

  ~ReaderTest() override {
    sink.reset();
    reader.reset();
    // Every object is gone: nothing of the thread's connection is left open.
    EXPECT_EQ(bus.OpenHandles().Total(), 0u);
    EXPECT_EQ(modTimer::CurrentTarget(), nullptr);
    EXPECT_EQ(bus.EndlessWaits(), 0u);
  }

  std::shared_ptr<RecordingSink> Connect(const clsLKM260::Ref& r) {
    auto s = std::make_shared<RecordingSink>();
    EXPECT_NE(r->Advise(s), 0u);
    return s;
  }

  void Pump(std::uint32_t ms) { platform::RunMessageLoopFor(ms); }

  // Pumps until the sink has `n` documents (or a second has passed).
  bool PumpUntilDocuments(const RecordingSink& s, std::size_t n) {
    return platform::RunMessageLoopUntil([&] { return s.data.size() >= n; }, 1000);
  }

  void OpenAndEnable(const clsLKM260::Ref& r) {
    ASSERT_EQ(r->OpenDevice(), OrvaneHID::OPOS_SUCCESS);
    r->SetDeviceEnabled(kTrue);
    ASSERT_EQ(r->GetResultCode(), OrvaneHID::OPOS_SUCCESS);
    ASSERT_EQ(r->GetDeviceEnabled(), kTrue);
  }

  bool Polled(const clsLKM260::Ref& r) const {
    return modTimer::CurrentTarget() == r.get() && modTimer::CurrentTimerId() != 0;
  }

  // Nothing is polled any more: no poll timer is armed, and pumping for
  // `ms` reads nothing.
  void ExpectNotPolledAnyMore(std::uint32_t ms) {
    EXPECT_EQ(modTimer::CurrentTimerId(), 0u);
    const auto reads = bus.CallCount(sim::Op::kReadFile);
    Pump(ms);
    EXPECT_EQ(bus.CallCount(sim::Op::kReadFile), reads);
  }

  // Output reports sent from now on.
  std::vector<sim::Bytes> SentSince(std::size_t mark) const {
    auto all = bus.OutputReports(device);
    return std::vector<sim::Bytes>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  std::size_t SentCount() const { return bus.OutputReports(device).size(); }

  platform::VirtualClock clock;
  platform::ScopedThreadClock useClock{clock};
  sim::SimulatedBus bus{clock};
  platform::ScopedThreadHidPlatform useBus{bus};
  sim::ReaderId device = bus.AddReader();
  clsLKM260::Ref reader;
  std::shared_ptr<RecordingSink> sink;
};

// The documents as the reader frames them and as the client receives them.
inline const std::string kPassport =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\rL898902C36UTO7408122F1204159ZE184226B<<<<<10\r";
// Each CR followed by another byte gains an LF on the way in.
inline const Text kPassportReceived = Wide(
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r\nL898902C36UTO7408122F1204159ZE184226B<<<<<"
    "10\r\n");

}  // namespace reader_test
