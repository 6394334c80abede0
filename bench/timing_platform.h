// A HID platform that forwards every call to another one and notes, on the
// real clock, when each read call of the transport starts and ends and when
// its last report was handed over.
//
// A read call is the run of reads that ReadData makes: it starts with the
// first read after the previous call ended, and ends with the event reset that
// closes a pass in which nothing was delivered. Each call is tagged with the
// wait its reads used (100 ms for a poll).
//
// It also counts the heap allocations the platform makes inside its own calls
// (the simulated bus stands for the operating system), so that the harness can
// tell the component's allocations from the platform's.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/counting_allocator.h"
#include "platform/forwarding_hid_platform.h"

namespace bench {

namespace platform = OrvaneHID::platform;

using Nanos = std::int64_t;

inline Nanos NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ReadCall {
  Nanos start = 0;                        // first read issued
  Nanos end = 0;                          // closing event reset; 0 while running
  Nanos lastData = 0;                     // last read that delivered bytes; 0 if none
  std::uint32_t waitMs = 0;               // the wait of its pending reads; 0 if none pended
  std::uint64_t allocations = 0;          // calling thread's allocations at start
  std::uint64_t platformAllocations = 0;  // of which made inside platform calls
};

class TimingPlatform final : public platform::ForwardingHidPlatform {
 public:
  explicit TimingPlatform(platform::HidPlatform& inner) : ForwardingHidPlatform(inner) {
    calls.reserve(1 << 16);
  }

  std::vector<ReadCall> calls;
  // Allocations made on this thread inside calls to the platform, so far.
  std::uint64_t platformAllocations = 0;

  bool ReadFile(platform::Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped* overlapped) override {
    if (!inCall_) {
      calls.push_back(ReadCall{NowNs(), 0, 0, 0, ThreadAllocations(), platformAllocations});
      inCall_ = true;
      readEvent_ = overlapped ? overlapped->hEvent : 0;
    }
    passData_ = false;
    const bool ok = ForwardingHidPlatform::ReadFile(file, buffer, size, read, overlapped);
    if (ok && *read > 0) Delivered();
    return ok;
  }
  std::uint32_t WaitForSingleObject(platform::Handle object, std::uint32_t ms) override {
    if (inCall_ && object == readEvent_ && calls.back().waitMs == 0) calls.back().waitMs = ms;
    return ForwardingHidPlatform::WaitForSingleObject(object, ms);
  }
  bool GetOverlappedResult(platform::Handle file, platform::Overlapped* overlapped,
                           std::uint32_t* transferred, bool wait) override {
    const bool ok = ForwardingHidPlatform::GetOverlappedResult(file, overlapped, transferred, wait);
    if (ok && inCall_ && overlapped && overlapped->hEvent == readEvent_ && *transferred > 0)
      Delivered();
    return ok;
  }
  bool ResetEvent(platform::Handle event) override {
    const bool ok = ForwardingHidPlatform::ResetEvent(event);
    if (inCall_ && event == readEvent_ && !passData_) {
      calls.back().end = NowNs();
      inCall_ = false;
    }
    return ok;
  }

 private:
  // What the inner platform allocates inside its calls.
  void Before(platform::HidCall) override { before_ = ThreadAllocations(); }
  void After(platform::HidCall) override { platformAllocations += ThreadAllocations() - before_; }

  void Delivered() {
    passData_ = true;
    calls.back().lastData = NowNs();
  }

  bool inCall_ = false;
  bool passData_ = false;
  platform::Handle readEvent_ = 0;
  std::uint64_t before_ = 0;
};

}  // namespace bench
