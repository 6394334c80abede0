// A HID bus in memory: the HID platform services as Windows gives them, over
// simulated readers (each a DeviceModel behind two interfaces) and any other
// HID interfaces a test lists. Held by tests/sim/sim_test.cpp and the contract
// suite (tests/contract/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvaneHID/platform/clock.h"
#include "OrvaneHID/platform/forwarding_hid_platform.h"
#include "OrvaneHID/platform/hid_platform.h"
#include "OrvaneHID/sim/device_model.h"

namespace OrvaneHID::sim {

// Input reports the HID class driver keeps per open handle before it drops
// the oldest (the system's default).
constexpr std::size_t kInputBufferReports = 32;

// The platform operations, for fault injection and call counting: the calls
// of the seam that do the system's work.
using Op = platform::HidCall;

// The operation's name, as the platform call is spelt ("ReadFile").
const char* OpName(Op op);

// A device path in the system's convention, e.g.
// \\?\hid#vid_f0e1&pid_0120&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-...}
// interfaceNumber < 0 leaves the "&mi_NN" part out.
std::string HidDevicePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                          const std::string& instance);

using ReaderId = std::size_t;
using InterfaceId = std::size_t;

struct ReaderConfig {
  std::uint16_t vendorId;   // default: the transport's reader vendor ID
  std::uint16_t productId;  // default: 288
  // Device instance part of the paths, and the reader's device identity;
  // empty gives one unique to the reader.
  std::string instance;
  // Paths of interface 0 and 1; empty gives HidDevicePath(...).
  std::string readPath;
  std::string writePath;
  // How interface 0 sends its input reports. A read hands over what the
  // host's system would: 64 bytes, led by 0 for an unnumbered report or by
  // the report ID for a numbered one.
  InputReports inputReports = InputReports::kUnnumbered;
  ReaderConfig();
};

// Where an extra interface goes away while a search looks at it.
enum class Vanish {
  kNever,
  kBeforeSizeQuery,    // listed, but the detail size query fails
  kBeforeDetailQuery,  // the size query answers, the detail query fails
  kBeforeOpen,         // its path is reported, the open fails (2)
};

struct InterfaceConfig {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool openable = true;  // false: every open fails with 5, as for a held keyboard
  Vanish vanish = Vanish::kNever;
  // The device it belongs to: interfaces with the same text are one device.
  // Empty: the device instance part of the path (what follows its second '#').
  std::string device;
};

// One output report as the device received it.
struct OutputRecord {
  std::uint64_t timeMs;
  Bytes bytes;
};

struct OpenRecord {
  std::string path;
  std::uint32_t access, share, disposition, flags;
  bool hadSecurity;
  platform::SecurityAttributes security;  // as passed, when hadSecurity
  platform::Handle result;
};

struct EventRecord {
  bool hadSecurity;
  platform::SecurityAttributes security;
  bool manualReset, initialState;
  bool named;
  std::string name;
  platform::Handle result;
};

struct HandleCounts {
  std::size_t files = 0;
  std::size_t events = 0;
  std::size_t deviceSets = 0;
  std::size_t Total() const { return files + events + deviceSets; }
};

// Time comes from the Clock given at construction. A wait advances it to the
// moment something happens or the wait ends, whichever comes first, through
// Clock::WaitUntil: with a VirtualClock a 100 ms wait with nothing arriving
// takes no time at all, with a RealClock it sleeps as the system would.
//
// What it keeps as Windows does:
// - handles: small non-zero numbers, never reused, never -1; counted, so a
//   test can check that nothing was left open;
// - share modes: an open that asks for access another open handle does not
//   share, or that does not share an access another handle has, fails with 32;
// - overlapped reads: each open handle of an input interface buffers up to 32
//   input reports, dropping the oldest (counted: DroppedReports); a read
//   completes at once from that buffer or stays pending
//   (997) until a report arrives, the read is cancelled (995) or the device is
//   unplugged (1167); completion fills the caller's buffer and overlapped
//   record and signals its event; closing the handle cancels its pending
//   reads (995), at once or, when asked, some time later;
// - events: manual or automatic reset; an event created with a name already
//   in use on the bus is the same event (last error 183);
// - the calling thread's last error, kept per thread;
// - record sizes: enumeration and attribute records with a wrong size field
//   are refused with the system's error.
//
// Every operation and every control call takes the bus's lock, so threads
// may share one bus (each installs it with platform::ScopedThreadHidPlatform).
class SimulatedBus : public platform::HidPlatform {
 public:
  explicit SimulatedBus(platform::Clock& clock);
  ~SimulatedBus() override;
  SimulatedBus(const SimulatedBus&) = delete;
  SimulatedBus& operator=(const SimulatedBus&) = delete;

  platform::Clock& Clock() { return clock_; }
  std::uint64_t NowMs();

  // --- Topology. Interfaces are listed in the order they were added.
  ReaderId AddReader(const ReaderConfig& config = ReaderConfig());
  InterfaceId AddInterface(const InterfaceConfig& config);
  // An extra interface goes away (false) or comes back (true).
  void SetInterfacePresent(InterfaceId id, bool present);
  std::string ReadPath(ReaderId r) const;
  std::string WritePath(ReaderId r) const;
  std::size_t ReaderCount() const;

  // --- The device. Use from one thread at a time, between operations.
  DeviceModel& Device(ReaderId r);
  DeviceState State(ReaderId r) const;

  // --- Input. Reports sent while no handle has the read interface open are
  // lost, as on a real bus. Delays count from now.
  bool Scan(ReaderId r, const std::string& text, const ScanOptions& options = ScanOptions());
  // Any bytes, any length 0..64 (longer is cut to 64); never ahead of the
  // reports of a document the reader is still sending.
  void SendInput(ReaderId r, const Bytes& report, std::uint32_t delayMs = 0);
  // The reader sends report every intervalMs (0: back to back) until stopped.
  void StartBabbling(ReaderId r, const Bytes& report, std::uint32_t intervalMs = 0);
  void StopBabbling(ReaderId r);
  // The next CancelIo on a pending read of this reader finds report arrived
  // just before it: the read completes with it and nothing is cancelled.
  void ArriveOnNextCancel(ReaderId r, const Bytes& report);
  // Closing a read handle of this reader cancels its pending reads only
  // delayMs later, as the system cancels them asynchronously: until then the
  // bus may still write into the caller's buffer and overlapped record. 0 (the
  // default) cancels them as the handle closes.
  void CancelLateOnClose(ReaderId r, std::uint32_t delayMs);
  // Reads of closed handles that the bus has not completed yet.
  std::size_t ReadsLeftByClose() const;

  // --- Plugging.
  void Unplug(ReaderId r);
  void Replug(ReaderId r);
  void UnplugAfter(ReaderId r, std::uint32_t delayMs);
  void ReplugAfter(ReaderId r, std::uint32_t delayMs);
  // Unplugs right after the reader's nth report (counted from now) has been
  // read by the host.
  void UnplugAfterReportsRead(ReaderId r, std::uint64_t n);
  bool Plugged(ReaderId r) const;

  // --- Faults. The nth call of op from now (1 = the next one) fails with
  // error and has no other effect.
  void FailCall(Op op, std::uint64_t nth, std::uint32_t error);
  void ClearFaults();
  std::uint64_t CallCount(Op op) const;

  // --- Observation.
  std::vector<OutputRecord> OutputLog(ReaderId r) const;
  std::vector<Bytes> OutputReports(ReaderId r) const;
  void ClearOutputLog(ReaderId r);
  std::uint64_t ReportsRead(ReaderId r) const;
  // Reports of the reader dropped because a handle's buffer was full (the
  // oldest goes, as on the system): the host did not read them in time.
  // Counted once for each handle that lost one.
  std::uint64_t DroppedReports(ReaderId r) const;
  HandleCounts OpenHandles() const;
  std::vector<OpenRecord> Opens() const;
  std::vector<EventRecord> EventCreations() const;
  // Identifies the event object behind a handle (0 when not an event).
  std::uintptr_t EventObject(platform::Handle h) const;
  // Waits that would never have ended (a wait with no time-out or an
  // overlapped result with wait = true, for something that cannot happen);
  // the bus returns a failure instead of hanging.
  std::uint64_t EndlessWaits() const;
  // The HID platform's own last error of the calling thread.
  static std::uint32_t ThreadLastError();

  // --- platform::HidPlatform.
  std::uint32_t GetLastError() override;
  void SetLastError(std::uint32_t code) override;
  void HidD_GetHidGuid(platform::Guid* guid) override;
  platform::Handle SetupDiGetClassDevsA(const platform::Guid* guid, std::uint32_t flags) override;
  bool SetupDiEnumDeviceInterfaces(platform::Handle set, const platform::Guid* guid,
                                   std::uint32_t index,
                                   platform::DeviceInterfaceData* data) override;
  bool SetupDiGetDeviceInterfaceDetailA(platform::Handle set, platform::DeviceInterfaceData* data,
                                        std::uint8_t* detail, std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override;
  bool SetupDiDestroyDeviceInfoList(platform::Handle set) override;
  bool HidD_GetAttributes(platform::Handle device, platform::HidAttributes* attributes) override;
  bool GetInterfaceDeviceId(platform::Handle set, platform::DeviceInterfaceData* data,
                            std::string* id) override;
  platform::Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                               platform::SecurityAttributes* security, std::uint32_t disposition,
                               std::uint32_t flags) override;
  bool CloseHandle(platform::Handle h) override;
  platform::Handle CreateEventA(platform::SecurityAttributes* security, bool manualReset,
                                bool initialState, const char* name) override;
  bool ResetEvent(platform::Handle event) override;
  bool ReadFile(platform::Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped* overlapped) override;
  bool WriteFile(platform::Handle file, const void* buffer, std::uint32_t size,
                 std::uint32_t* written, platform::Overlapped* overlapped) override;
  std::uint32_t WaitForSingleObject(platform::Handle object, std::uint32_t milliseconds) override;
  bool GetOverlappedResult(platform::Handle file, platform::Overlapped* overlapped,
                           std::uint32_t* transferred, bool wait) override;
  bool CancelIo(platform::Handle file) override;
  std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                               std::uint32_t size) override;

 private:
  struct Impl;
  // Runs body(impl) or body(impl, lock) holding the bus's lock (bus_state.h).
  template <typename Body>
  decltype(auto) Locked(Body&& body) const;

  std::unique_ptr<Impl> impl_;
  platform::Clock& clock_;
};

}  // namespace OrvaneHID::sim
