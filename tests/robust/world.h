// A reader object on a simulated bus in virtual time, with a sink that
// records its events, for the robustness suites.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/forwarding_hid_platform.h"
#include "platform/hid_platform.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_bus.h"
#include "timer/modTimer.h"
#include "transport/modHidAPIs.h"

namespace robust {

namespace platform = OrvaneHID::platform;
namespace sim = OrvaneHID::sim;
namespace modTimer = OrvaneHID::modTimer;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

struct Event {
  enum Kind { kData, kClosed } kind;
  OrvaneHID::Text text;  // kData
  std::int32_t code;     // kClosed
  bool operator==(const Event& o) const {
    return kind == o.kind && text == o.text && code == o.code;
  }
};

inline Event DataEventOf(const OrvaneHID::Text& t) { return Event{Event::kData, t, 0}; }
inline Event ClosedEventOf(std::int32_t c) { return Event{Event::kClosed, OrvaneHID::Text(), c}; }

// Records every event; a test may hook a reaction that runs inside the sink.
class RecordingSink final : public OrvaneHID::ReaderEvents {
 public:
  std::vector<Event> events;
  std::function<void(const Event&)> react;

  void DataEvent(const OrvaneHID::Text& vstrData) override { Record(DataEventOf(vstrData)); }
  void ClosedEvent(std::int32_t vlngCode) override { Record(ClosedEventOf(vlngCode)); }

 private:
  void Record(const Event& e) {
    events.push_back(e);
    if (react) react(e);
  }
};

// Forwards every platform call to the bus; before the nth call of one
// operation it unplugs the reader, so the device vanishes at exactly that step.
class VanishingPlatform final : public platform::ForwardingHidPlatform {
 public:
  VanishingPlatform(sim::SimulatedBus& bus, sim::ReaderId reader)
      : ForwardingHidPlatform(bus), bus_(bus), reader_(reader) {}

  void VanishAt(sim::Op op, std::uint64_t nth) {
    op_ = op;
    remaining_ = nth;
  }
  bool Vanished() const { return vanished_; }

 private:
  void Before(sim::Op op) override {
    if (remaining_ == 0 || op != op_) return;
    if (--remaining_ == 0) {
      bus_.Unplug(reader_);
      vanished_ = true;
    }
  }

  sim::SimulatedBus& bus_;
  sim::ReaderId reader_;
  sim::Op op_ = sim::Op::kCount;
  std::uint64_t remaining_ = 0;
  bool vanished_ = false;
};

using CallCounts = std::array<std::uint64_t, static_cast<std::size_t>(sim::Op::kCount)>;

inline CallCounts CountCalls(const sim::SimulatedBus& bus) {
  CallCounts c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = bus.CallCount(static_cast<sim::Op>(i));
  return c;
}

// Discards the thread's transport and timer state, so each world starts from
// zero whatever the one before it left.
inline void DiscardThreadStates() {
  modTimer::DiscardThreadState();
  modHidAPIs::DiscardThreadState();
}

// One thread's view: its clock, its bus with one reader, one reader object.
class World {
  bool crowded_;

 public:
  // crowded: other HID interfaces are listed before the reader, one of
  // another maker and one that cannot be opened (a held keyboard).
  explicit World(bool crowded = false) : crowded_(crowded) { obj->Advise(sink); }

  platform::VirtualClock clock{1000};
  sim::SimulatedBus bus{clock};
  sim::ReaderId reader = AddReaderTo(bus, crowded_);
  VanishingPlatform hid{bus, reader};
  platform::ScopedThreadClock scopedClock{clock};
  platform::ScopedThreadHidPlatform scopedPlatform{hid};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  OrvaneHID::clsLKM260::Ref obj = OrvaneHID::clsLKM260::Create();

  ~World() {
    obj.reset();
    DiscardThreadStates();
  }

  // Runs the thread's message loop for ms of virtual time.
  void Pump(std::uint32_t ms) { platform::RunMessageLoopFor(ms); }
  bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms) {
    return platform::RunMessageLoopUntil(done, ms);
  }

 private:
  static sim::ReaderId AddReaderTo(sim::SimulatedBus& bus, bool crowded) {
    if (crowded) {
      sim::InterfaceConfig other;
      other.path = sim::HidDevicePath(0x1234, 288, 1, "9&1&0");
      other.vendorId = 0x1234;
      other.productId = 288;
      bus.AddInterface(other);
      sim::InterfaceConfig held;
      held.path = sim::HidDevicePath(0x0456, 0x0001, -1, "9&2&0");
      held.vendorId = 0x0456;
      held.productId = 0x0001;
      held.openable = false;
      bus.AddInterface(held);
    }
    return bus.AddReader();
  }
};

inline std::string Narrow(const OrvaneHID::Text& t) { return platform::WideToAnsi(t); }
inline OrvaneHID::Text Wide(const std::string& s) { return platform::AnsiToWide(s); }

}  // namespace robust
