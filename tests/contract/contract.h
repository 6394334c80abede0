// The contract of the HID platform seam, written once and run unchanged
// against every backend: each backend's test program links the test bodies
// (contract_tests.cpp) and one implementation of Backend, which puts the
// reader in front of its platform.
//
// The tests hold every backend to the Windows meaning of the calls. Where a
// backend cannot stage a step (a simulated node that cannot fail its reads
// as a removed device does, a backend without processes), or where the system
// under it is known to depart from Windows (Wine), the test says so and skips
// it; it never weakens an expectation for one backend.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "sim/device_model.h"

namespace contract {

namespace platform = OrvaneHID::platform;
namespace sim = OrvaneHID::sim;

using Bytes = std::vector<std::uint8_t>;

// Behaviours in which a system is known to depart from Windows.
enum class Departure {
  kShareModes,               // share modes are not enforced
  kWrittenCount,             // a write reports another count than the report's length
  kWriteWithoutOutputReport  // a write to an interface without output reports is not error 1
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Why the system under this backend departs from Windows in d, or nullptr.
  virtual const char* Departs(Departure d) const {
    (void)d;
    return nullptr;
  }

  virtual const char* Name() const = 0;
  // The platform under test; the tests install it for their thread.
  virtual platform::HidPlatform& Platform() = 0;
  // Puts the reader in front of the platform with its input reports laid
  // out as given; false when the backend cannot (the test is skipped).
  virtual bool Present(sim::InputReports reports) = 0;
  // The paths of the reader's interfaces as the platform lists them now.
  virtual std::string ReadPath() = 0;
  virtual std::string WritePath() = 0;
  // The reader sends an input report, given as the host reads it (lead byte
  // first); it may arrive at any moment within waitMs.
  virtual void Send(const Bytes& hostReport) = 0;
  // A file of the reader's has just been opened. A backend whose system
  // returns from an open before the handle receives reports makes the next
  // Send wait until it does.
  virtual void Opened() {}
  // Unplugs the reader / plugs it back in and waits until it is listed.
  // False when the backend cannot stage it.
  virtual bool Unplug() = 0;
  virtual bool Replug() = 0;
  // Another process can open the reader's write interface with these
  // arguments; nothing when the backend has no processes of its own.
  virtual bool CanUseProcesses() const = 0;
  virtual bool OpensInAnotherProcess(std::uint32_t access, std::uint32_t share) = 0;
  // The longest a test waits for something the device does, in the
  // backend's time (a simulated clock makes every wait instant).
  virtual std::uint32_t WaitMs() const = 0;
};

// The bytes as lower-case hex digits, as the gadget's control channel takes a
// report.
inline std::string Hex(const Bytes& bytes) {
  std::string hex;
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", b);
    hex += digits;
  }
  return hex;
}

// The backend of this test program.
std::unique_ptr<Backend> MakeBackend();

}  // namespace contract
