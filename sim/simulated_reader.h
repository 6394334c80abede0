// The simulated document reader: the one header a client includes to test an
// application without hardware.
//
//   platform::VirtualClock clock;          // or platform::RealClock
//   sim::SimulatedReader reader(clock);    // a bus with one reader plugged in
//   auto use = reader.Install();           // this thread's HID platform and clock
//   ... open the reader, enable it ...
//   reader.Scan("A123");                   // the user scans a document
//   ... the application receives "A123" ...
//   reader.Lights().greenLight;            // after a good-read signal
//
// Everything else (extra HID interfaces, several readers, faults, raw input)
// is on the bus: reader.Bus(). See sim/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneHID/platform/clock.h"
#include "OrvaneHID/platform/hid_platform.h"
#include "OrvaneHID/sim/device_model.h"
#include "OrvaneHID/sim/simulated_bus.h"

namespace OrvaneHID::sim {

// Installs a bus and its clock as the calling thread's HID platform and clock
// for the lifetime of the object.
class ScopedSimulation {
 public:
  explicit ScopedSimulation(SimulatedBus& bus) : platform_(bus), clock_(bus.Clock()) {}

 private:
  platform::ScopedThreadHidPlatform platform_;
  platform::ScopedThreadClock clock_;
};

class SimulatedReader {
 public:
  // A bus on clock with one reader plugged in.
  explicit SimulatedReader(platform::Clock& clock, const ReaderConfig& config = ReaderConfig());

  SimulatedBus& Bus() { return bus_; }
  ReaderId Id() const { return id_; }
  DeviceModel& Device() { return bus_.Device(id_); }
  ScopedSimulation Install() { return ScopedSimulation(bus_); }

  // The user scans a document (narrow text, one byte per character). False
  // when the reader does not take it: unplugged, disabled or not ready.
  bool Scan(const std::string& text, const ScanOptions& options = ScanOptions());
  // Wide text, converted through the system's narrow code page.
  bool Scan(const std::wstring& text, const ScanOptions& options = ScanOptions());

  void Unplug() { bus_.Unplug(id_); }
  void Replug() { bus_.Replug(id_); }
  bool Plugged() const { return bus_.Plugged(id_); }
  void SetReadyBehaviour(ReadyBehaviour behaviour, std::uint32_t readyDelayMs = 0) {
    Device().SetReadyBehaviour(behaviour, readyDelayMs);
  }

  // Every output report the reader received, byte for byte, oldest first.
  std::vector<Bytes> OutputReports() const { return bus_.OutputReports(id_); }
  std::vector<OutputRecord> OutputLog() const { return bus_.OutputLog(id_); }
  void ClearOutputReports() { bus_.ClearOutputLog(id_); }
  // Lights, beeps, light mode and enable state.
  DeviceState Lights() const { return bus_.State(id_); }
  // Reports lost because the host let a handle's buffer fill.
  std::uint64_t DroppedReports() const { return bus_.DroppedReports(id_); }

  std::string ReadPath() const { return bus_.ReadPath(id_); }
  std::string WritePath() const { return bus_.WritePath(id_); }

 private:
  SimulatedBus bus_;
  ReaderId id_;
};

}  // namespace OrvaneHID::sim
