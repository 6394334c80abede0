// A HID platform for the fuzz targets: the transport's handles are set by
// hand, writes are recorded, and reads are played from a script. Nothing here
// models the reader; each target says what the next read returns.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/hid_platform.h"
#include "transport/modHidAPIs.h"

namespace fuzzing {

namespace platform = OrvaneHID::platform;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

// The fake calls compare handles with these values to tell the read side from the write side.
// Handles made by CreateEventA lie above 0x200, and CloseHandle relies on that gap to count only
// those.
constexpr platform::Handle kReadHandle = 0x101;
constexpr platform::Handle kWriteHandle = 0x102;
constexpr platform::Handle kReadEvent = 0x103;
constexpr platform::Handle kFirstWriteEvent = 0x200;

// One scripted read: how it completes and what it delivers.
struct ScriptedRead {
  // kPending and kTimeout both start as a pending read and differ only at the wait, which signals
  // the first and times out on the second. kNotConnected and kOtherError fail inside ReadFile, and
  // their bytes are ignored.
  enum Kind { kImmediate, kPending, kTimeout, kNotConnected, kOtherError };
  Kind kind = kImmediate;
  std::vector<std::uint8_t> bytes;  // at most 64
};

class ScriptPlatform final : public platform::HidPlatform {
 public:
  // ReadFile takes entries off the front, so an expected result must be worked out from the script
  // before the transport runs.
  std::deque<ScriptedRead> reads;
  bool attached = true;  // what HidD_GetAttributes on the write handle answers
  std::vector<std::array<std::uint8_t, 8>> reports;
  int openEvents = 0;

  std::uint32_t GetLastError() override { return error_; }
  void SetLastError(std::uint32_t code) override { error_ = code; }

  void HidD_GetHidGuid(platform::Guid* guid) override { *guid = platform::Guid{}; }
  platform::Handle SetupDiGetClassDevsA(const platform::Guid*, std::uint32_t) override {
    return Fail<platform::Handle>(platform::kErrorInvalidParameter, platform::kInvalidHandle);
  }
  bool SetupDiEnumDeviceInterfaces(platform::Handle, const platform::Guid*, std::uint32_t,
                                   platform::DeviceInterfaceData*) override {
    return Fail(platform::kErrorNoMoreItems, false);
  }
  bool SetupDiGetDeviceInterfaceDetailA(platform::Handle, platform::DeviceInterfaceData*,
                                        std::uint8_t*, std::uint32_t, std::uint32_t*) override {
    return Fail(platform::kErrorInvalidHandle, false);
  }
  bool SetupDiDestroyDeviceInfoList(platform::Handle) override { return true; }
  bool GetInterfaceDeviceId(platform::Handle, platform::DeviceInterfaceData*,
                            std::string*) override {
    return Fail(platform::kErrorInvalidHandle, false);
  }
  bool HidD_GetAttributes(platform::Handle device, platform::HidAttributes* a) override {
    if (device != kWriteHandle || !attached) return Fail(platform::kErrorDeviceNotConnected, false);
    a->VendorID = 0;
    a->ProductID = 0;
    return true;
  }
  platform::Handle CreateFileA(const char*, std::uint32_t, std::uint32_t,
                               platform::SecurityAttributes*, std::uint32_t,
                               std::uint32_t) override {
    return Fail<platform::Handle>(platform::kErrorFileNotFound, platform::kInvalidHandle);
  }
  bool CloseHandle(platform::Handle h) override {
    if (h >= kFirstWriteEvent) --openEvents;
    return true;
  }
  platform::Handle CreateEventA(platform::SecurityAttributes*, bool, bool, const char*) override {
    ++openEvents;
    error_ = 0;
    return kFirstWriteEvent + openEvents;
  }
  bool ResetEvent(platform::Handle) override { return true; }

  bool ReadFile(platform::Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped*) override {
    *read = 0;
    if (file != kReadHandle) return Fail(platform::kErrorInvalidHandle, false);
    // A script that has run out behaves as a read that never completes, so a further read ends in
    // a timeout.
    if (reads.empty()) return Pend(nullptr);
    current_ = reads.front();
    reads.pop_front();
    switch (current_.kind) {
      case ScriptedRead::kImmediate:
        *read = Deliver(buffer, size);
        return true;
      case ScriptedRead::kNotConnected:
        return Fail(platform::kErrorDeviceNotConnected, false);
      case ScriptedRead::kOtherError:
        return Fail(platform::kErrorGenFailure, false);
      // kPending and kTimeout: nothing is copied yet, so the caller's buffer must stay valid until
      // GetOverlappedResult fills it.
      default:
        return Pend(buffer);
    }
  }
  bool WriteFile(platform::Handle file, const void* buffer, std::uint32_t size, std::uint32_t*,
                 platform::Overlapped*) override {
    // Only whole 8-byte reports are accepted. Each is copied, finishes at once and leaves the
    // written count untouched.
    if (file != kWriteHandle || size != 8) return Fail(platform::kErrorInvalidHandle, false);
    std::array<std::uint8_t, 8> r;
    std::memcpy(r.data(), buffer, 8);
    reports.push_back(r);
    return true;
  }
  std::uint32_t WaitForSingleObject(platform::Handle object, std::uint32_t) override {
    if (object != kReadEvent) return platform::kWaitObject0;  // write events are signalled
    // Returns at once whatever the timeout, so a scripted timeout costs no real time.
    return pending_ && current_.kind == ScriptedRead::kPending ? platform::kWaitObject0
                                                               : platform::kWaitTimeout;
  }
  bool GetOverlappedResult(platform::Handle file, platform::Overlapped*, std::uint32_t* n,
                           bool) override {
    *n = 0;
    if (file != kReadHandle) return true;
    if (!pending_) return Fail(platform::kErrorIoIncomplete, false);
    // A pending read can be collected once; asking again gives kErrorIoIncomplete until another
    // read pends.
    pending_ = false;
    if (current_.kind != ScriptedRead::kPending || cancelled_)
      return Fail(platform::kErrorOperationAborted, false);
    *n = Deliver(pendingBuffer_, 64);
    return true;
  }
  bool CancelIo(platform::Handle) override {
    // The read stays pending after a cancel, so the next GetOverlappedResult reports it as
    // aborted, even one scripted to complete. Pend clears the flag for the next read.
    cancelled_ = true;
    return true;
  }
  std::uint32_t FormatMessageA(std::uint32_t, std::uint32_t, char*, std::uint32_t) override {
    return 0;
  }

 private:
  template <typename T>
  T Fail(std::uint32_t error, T result) {
    error_ = error;
    return result;
  }
  bool Pend(void* buffer) {
    // Without this, current_ would still be the last entry played; had that been kPending, the
    // wait would signal and Deliver would copy its bytes to a null buffer.
    if (!buffer) current_ = ScriptedRead{ScriptedRead::kTimeout, {}};
    pending_ = true;
    cancelled_ = false;
    pendingBuffer_ = buffer;
    return Fail(platform::kErrorIoPending, false);
  }
  std::uint32_t Deliver(void* buffer, std::uint32_t size) {
    const auto n = static_cast<std::uint32_t>(current_.bytes.size());
    if (n > size) __builtin_trap();  // the script never asks for more than a read takes
    if (n) std::memcpy(buffer, current_.bytes.data(), n);
    return n;
  }

  std::uint32_t error_ = 0;
  ScriptedRead current_;
  bool pending_ = false;
  bool cancelled_ = false;
  void* pendingBuffer_ = nullptr;
};

// The calling thread's transport as if the reader were open on `p`, for one
// input: the script's handles and read event, and nothing left afterwards.
class OpenTransport {
 public:
  // scoped_ is declared before state_, so the script platform is in place before ThreadState runs
  // and is released only after the destructor's body has discarded the state. `p` must outlive
  // this object, which has to be destroyed on the thread that made it.
  explicit OpenTransport(ScriptPlatform& p) : scoped_(p), state_(modHidAPIs::ThreadState()) {
    state_.mhReadHandle = kReadHandle;
    state_.mhWriteHandle = kWriteHandle;
    state_.mudtReadOverlapped.hEvent = kReadEvent;
  }
  ~OpenTransport() {
    // The handles are the script's: the transport's discard closes none of them.
    state_.mhReadHandle = state_.mhWriteHandle = 0;
    state_.mudtReadOverlapped.hEvent = 0;
    modHidAPIs::DiscardThreadState();
  }
  // A copy would clear and discard the same thread state a second time.
  OpenTransport(const OpenTransport&) = delete;
  OpenTransport& operator=(const OpenTransport&) = delete;

  modHidAPIs::TransportState& State() { return state_; }

 private:
  platform::ScopedThreadHidPlatform scoped_;
  modHidAPIs::TransportState& state_;
};

}  // namespace fuzzing
