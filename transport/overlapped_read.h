// Internal to the transport: the read-lifetime engine's overlapped read (the
// class below). It holds no record, holder or procedure: those are
// thread_records.h's and modHidAPIs.cpp's. tests/transport/faults_test.cpp
// holds its behaviour.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/hid_platform.h"
#include "transport/modHidAPIs.h"

namespace OrvaneHID::modHidAPIs::detail {

// How long closing waits for a read that the close cancelled. Closing cancels
// asynchronously; a HID read's cancel normally completes at once.
constexpr std::uint32_t kClosedReadWaitMs = 500;

// The transport's one overlapped read: the receive buffer, where the read
// stands, and the steps ReadData and the close take on it. The overlapped
// record and its event are the state record's (mudtReadOverlapped, under the
// contract's name); the read works on them and on the read handle.
//
// The rule it keeps, here and nowhere else: a read that has not been seen to
// complete still belongs to the system, which may yet write into the
// overlapped record and the buffer. Neither is reused for another read nor
// freed until the read is seen complete, and a report that completes such a
// read is read, not dropped. A read that is never seen to complete keeps its
// record and buffer for the life of the process.
class OverlappedRead {
 public:
  using Handle = platform::Handle;
  using HidPlatform = platform::HidPlatform;

  enum class Stand {
    kNone,            // no read outstanding: the record and buffer are free
    kOnOpenHandle,    // its cancel failed; the next call waits for it and reads it
    kOnClosedHandle,  // its handle was closed under it; the cancel is the system's
    kKeptForGood,     // never seen to complete: record and buffer are kept for good
  };

  // How one pass ended. kData leaves count bytes in Buffer().
  enum class Outcome {
    kData,
    kNothing,       // the completion failed or brought no bytes, or the wait failed
    kTimedOut,      // nothing arrived within the wait
    kNotConnected,  // the read failed at once: the device is gone
    kFailedAtOnce,  // the read failed at once otherwise, or completed empty
  };
  struct Pass {
    Outcome outcome = Outcome::kNothing;
    std::uint32_t count = 0;
    bool adopted = false;  // the pass ended a read left outstanding by an earlier call
  };

  explicit OverlappedRead(TransportState& state) : s_(state) {}
  OverlappedRead(const OverlappedRead&) = delete;
  OverlappedRead& operator=(const OverlappedRead&) = delete;

  Stand stand() const { return stand_; }
  bool Free() const { return stand_ == Stand::kNone; }
  std::uint8_t* Buffer() { return receive_; }

  // Before a call's first pass: false when the read of a closed handle is
  // still not seen complete after up to ms, and the record cannot be read
  // through. Otherwise the buffer reads as zero for the call, except under a
  // read the last call left outstanding, into which the system may be writing.
  bool BeginCall(HidPlatform& p, std::uint32_t ms) {
    if (stand_ == Stand::kOnClosedHandle) {
      if (!EventSignalled(p, ms)) return false;
      stand_ = Stand::kNone;
    }
    adoptedPending_ = stand_ == Stand::kOnOpenHandle;
    if (!adoptedPending_) std::memset(receive_, 0, sizeof(receive_));
    return true;
  }

  // One pass: goes on waiting for a read left outstanding, or starts a read
  // and waits up to ms for it.
  [[gnu::hot]] Pass Next(HidPlatform& p, std::uint32_t ms) {
    Pass pass;
    pass.adopted = std::exchange(adoptedPending_, false);
    if (stand_ == Stand::kOnOpenHandle) {
      pass.outcome = Await(p, ms, &pass.count);
    } else {
      const bool ok = p.ReadFile(s_.mhReadHandle, receive_, kInputReportSize, &pass.count,
                                 &s_.mudtReadOverlapped);
      const std::uint32_t error = ok ? platform::kErrorSuccess : p.GetLastError();
      if (!ok && error == platform::kErrorIoPending)
        pass.outcome = Await(p, ms, &pass.count);
      else if (!ok && error == platform::kErrorDeviceNotConnected)
        pass.outcome = Outcome::kNotConnected;
      else
        pass.outcome = pass.count > 0 ? Outcome::kData : Outcome::kFailedAtOnce;
    }
    if (pass.outcome != Outcome::kData) pass.count = 0;
    if (pass.adopted && Free()) {
      // As if the buffer had been cleared when the call began; a read still
      // outstanding keeps it.
      const std::size_t n = std::min<std::size_t>(pass.count, kReceiveBufferSize);
      std::memset(receive_ + n, 0, sizeof(receive_) - n);
    }
    return pass;
  }

  // After a pass has been decoded: the event is reset only once the read is
  // seen complete, since the event is what says so.
  void EndPass(HidPlatform& p) {
    if (Free()) p.ResetEvent(s_.mudtReadOverlapped.hEvent);
  }

  // The read handle has just been closed: false when a read left on it is
  // still not seen complete after waiting up to kClosedReadWaitMs for the
  // system's cancel (a report it brings belonged to the closed connection).
  bool HandleClosed(HidPlatform& p) {
    if (stand_ != Stand::kOnOpenHandle) return true;
    stand_ = Stand::kOnClosedHandle;
    if (!EventSignalled(p, kClosedReadWaitMs)) return false;
    stand_ = Stand::kNone;
    return true;
  }

  // The read will not be waited for any more: the record and buffer it may
  // complete into are the system's for good.
  void GiveUp() {
    if (!Free()) stand_ = Stand::kKeptForGood;
  }

 private:
  // Whether the read event is signalled, waiting up to ms for it. While a
  // read is outstanding this tells whether it has completed: the event is
  // private to the record, the read reset it as it started, and nothing else
  // resets it while the read is outstanding.
  bool EventSignalled(HidPlatform& p, std::uint32_t ms) {
    return p.WaitForSingleObject(s_.mudtReadOverlapped.hEvent, ms) == platform::kWaitObject0;
  }

  // Waits for the outstanding read on the open read handle. A read whose wait
  // ended without completing is cancelled and then waited for: a report that
  // completed it just before the cancel took effect is kept (the pass then
  // delivered bytes). A read whose cancel failed stays outstanding, and the
  // next call goes on waiting for it, so its report is read then.
  [[gnu::hot]] Outcome Await(HidPlatform& p, std::uint32_t ms, std::uint32_t* count) {
    const Handle h = s_.mhReadHandle;
    platform::Overlapped* ov = &s_.mudtReadOverlapped;
    stand_ = Stand::kOnOpenHandle;
    const std::uint32_t wait = p.WaitForSingleObject(ov->hEvent, ms);
    if (wait == platform::kWaitObject0) {
      stand_ = Stand::kNone;
      return p.GetOverlappedResult(h, ov, count, true) && *count ? Outcome::kData
                                                                 : Outcome::kNothing;
    }
    std::uint32_t late = 0;
    bool got = false;
    if (p.CancelIo(h)) {
      got = p.GetOverlappedResult(h, ov, &late, true);
      if (got || p.GetLastError() != platform::kErrorIoIncomplete) stand_ = Stand::kNone;
    } else if (EventSignalled(p, 0)) {
      // Waiting after a failed cancel could block for ever: only a read the
      // event shows complete is looked at.
      stand_ = Stand::kNone;
      got = p.GetOverlappedResult(h, ov, &late, false);
    }
    if (got && late > 0) {
      *count = late;
      return Outcome::kData;
    }
    return wait == platform::kWaitTimeout ? Outcome::kTimedOut : Outcome::kNothing;
  }

  TransportState& s_;
  std::uint8_t receive_[kReceiveBufferSize] = {};
  Stand stand_ = Stand::kNone;
  bool adoptedPending_ = false;
};

}  // namespace OrvaneHID::modHidAPIs::detail
