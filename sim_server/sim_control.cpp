// The export through which a test client drives the test build of the
// server: the simulated reader behind it (attach, scan, unplug, what the
// device shows), a platform that fails every call, and an allocation that
// fails.
//
// The bus runs on a virtual clock, so the transport's read and reply waits
// take no real time; the poll timer stays the system's real thread timer.
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "failing_allocation.h"
#include "platform/clock.h"
#include "platform/forwarding_hid_platform.h"
#include "platform/hid_platform.h"
#include "platform/trace.h"
#include "sim/simulated_bus.h"

using namespace OrvaneHID;

namespace {

// A platform on which every call fails with an exception before it reaches
// the one underneath, to show that no failure below the object reaches a
// client as anything but a result.
class ThrowingPlatform final : public platform::ForwardingHidPlatform {
 public:
  using ForwardingHidPlatform::ForwardingHidPlatform;

  std::uint32_t GetLastError() override { Throw(); }
  void SetLastError(std::uint32_t) override { Throw(); }
  void HidD_GetHidGuid(platform::Guid*) override { Throw(); }

 private:
  void Before(platform::HidCall) override { Throw(); }
  [[noreturn]] static void Throw() { throw std::runtime_error("platform failure"); }
};

struct Simulation {
  platform::VirtualClock clock;
  sim::SimulatedBus bus{clock};
  sim::ReaderId reader = 0;
};

// Created by the first "attach" and kept for the life of the process: the
// transport may hold handles of the bus until the process ends.
Simulation* g_simulation = nullptr;

int Attach() {
  if (!g_simulation) {
    g_simulation = new Simulation();
    g_simulation->reader = g_simulation->bus.AddReader();
  }
  platform::SetDefaultHidPlatform(&g_simulation->bus);
  return 1;
}

int DeviceQuery(const std::string& what) {
  const sim::DeviceState s = g_simulation->bus.State(g_simulation->reader);
  if (what == "enabled") return s.enabled;
  if (what == "red") return s.redLight;
  if (what == "green") return s.greenLight;
  if (what == "beeps") return s.beeps;
  if (what == "good-reads") return s.goodReads;
  if (what == "bad-reads") return s.badReads;
  if (what == "visible") return s.lightMode == sim::LightMode::kVisible;
  if (what == "scans") return s.scans;
  return -1;
}

int Control(const std::string& command, const char* argument) {
  if (command == "attach") return Attach();
  if (command == "fail-allocation") {
    sim_server::FailAllocation(argument ? std::atol(argument) : 0);
    return 1;
  }
  if (command == "throwing-platform") {
    static ThrowingPlatform* const throwing = new ThrowingPlatform(platform::CurrentHidPlatform());
    platform::SetDefaultHidPlatform(throwing);
    return 1;
  }
  if (!g_simulation) return -1;
  sim::SimulatedBus& bus = g_simulation->bus;
  const sim::ReaderId reader = g_simulation->reader;
  if (command == "scan") return bus.Scan(reader, argument ? argument : "") ? 1 : 0;
  if (command == "unplug") {
    bus.Unplug(reader);
    return 1;
  }
  if (command == "replug") {
    bus.Replug(reader);
    return 1;
  }
  if (command == "open-files") return static_cast<int>(bus.OpenHandles().files);
  return DeviceQuery(command);
}

}  // namespace

// Returns the answer to a query, 1 for a command done, 0 for one refused
// (a scan the reader does not accept now) and -1 for an unknown command or
// no simulation attached.
extern "C" int OrvaneSimControl(const char* command, const char* argument) {
  if (!command) return -1;
  try {
    return Control(command, argument);
  } catch (...) {
    platform::trace::Caught("OrvaneSimControl", "the command; the caller gets -1");
    return -1;
  }
}
