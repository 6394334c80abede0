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
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/counting_allocator.h"
#include "platform/hid_platform.h"

namespace bench {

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

class TimingPlatform final : public platform::HidPlatform {
 public:
  explicit TimingPlatform(platform::HidPlatform& inner) : in_(inner) { calls.reserve(1 << 16); }

  std::vector<ReadCall> calls;
  // Allocations made on this thread inside calls to the platform, so far.
  std::uint64_t platformAllocations = 0;

  std::uint32_t GetLastError() override { return Forward(&HidPlatform::GetLastError); }
  void SetLastError(std::uint32_t code) override { Forward(&HidPlatform::SetLastError, code); }
  void HidD_GetHidGuid(platform::Guid* guid) override {
    Forward(&HidPlatform::HidD_GetHidGuid, guid);
  }
  platform::Handle SetupDiGetClassDevsA(const platform::Guid* guid, std::uint32_t flags) override {
    return Forward(&HidPlatform::SetupDiGetClassDevsA, guid, flags);
  }
  bool SetupDiEnumDeviceInterfaces(platform::Handle set, const platform::Guid* guid,
                                   std::uint32_t index,
                                   platform::DeviceInterfaceData* data) override {
    return Forward(&HidPlatform::SetupDiEnumDeviceInterfaces, set, guid, index, data);
  }
  bool SetupDiGetDeviceInterfaceDetailA(platform::Handle set, platform::DeviceInterfaceData* data,
                                        std::uint8_t* detail, std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    return Forward(&HidPlatform::SetupDiGetDeviceInterfaceDetailA, set, data, detail, detailSize,
                   requiredSize);
  }
  bool SetupDiDestroyDeviceInfoList(platform::Handle set) override {
    return Forward(&HidPlatform::SetupDiDestroyDeviceInfoList, set);
  }
  bool HidD_GetAttributes(platform::Handle device, platform::HidAttributes* a) override {
    return Forward(&HidPlatform::HidD_GetAttributes, device, a);
  }
  platform::Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                               platform::SecurityAttributes* security, std::uint32_t disposition,
                               std::uint32_t flags) override {
    return Forward(&HidPlatform::CreateFileA, path, access, share, security, disposition, flags);
  }
  bool CloseHandle(platform::Handle h) override { return Forward(&HidPlatform::CloseHandle, h); }
  platform::Handle CreateEventA(platform::SecurityAttributes* security, bool manualReset,
                                bool initialState, const char* name) override {
    return Forward(&HidPlatform::CreateEventA, security, manualReset, initialState, name);
  }

  bool ReadFile(platform::Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped* overlapped) override {
    if (!inCall_) {
      calls.push_back(ReadCall{NowNs(), 0, 0, 0, ThreadAllocations(), platformAllocations});
      inCall_ = true;
      readEvent_ = overlapped ? overlapped->hEvent : 0;
    }
    passData_ = false;
    const bool ok = Forward(&HidPlatform::ReadFile, file, buffer, size, read, overlapped);
    if (ok && *read > 0) Delivered();
    return ok;
  }
  bool WriteFile(platform::Handle file, const void* buffer, std::uint32_t size,
                 std::uint32_t* written, platform::Overlapped* overlapped) override {
    return Forward(&HidPlatform::WriteFile, file, buffer, size, written, overlapped);
  }
  std::uint32_t WaitForSingleObject(platform::Handle object, std::uint32_t ms) override {
    if (inCall_ && object == readEvent_ && calls.back().waitMs == 0) calls.back().waitMs = ms;
    return Forward(&HidPlatform::WaitForSingleObject, object, ms);
  }
  bool GetOverlappedResult(platform::Handle file, platform::Overlapped* overlapped,
                           std::uint32_t* transferred, bool wait) override {
    const bool ok = Forward(&HidPlatform::GetOverlappedResult, file, overlapped, transferred, wait);
    if (ok && inCall_ && overlapped && overlapped->hEvent == readEvent_ && *transferred > 0)
      Delivered();
    return ok;
  }
  bool CancelIo(platform::Handle file) override { return Forward(&HidPlatform::CancelIo, file); }
  bool ResetEvent(platform::Handle event) override {
    const bool ok = Forward(&HidPlatform::ResetEvent, event);
    if (inCall_ && event == readEvent_ && !passData_) {
      calls.back().end = NowNs();
      inCall_ = false;
    }
    return ok;
  }
  std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                               std::uint32_t size) override {
    return Forward(&HidPlatform::FormatMessageA, flags, code, buffer, size);
  }

 private:
  // Calls the inner platform's member, counting what it allocates.
  template <typename R, typename... Params, typename... Args>
  R Forward(R (HidPlatform::*call)(Params...), Args&&... args) {
    const std::uint64_t before = ThreadAllocations();
    if constexpr (std::is_void_v<R>) {
      (in_.*call)(std::forward<Args>(args)...);
      platformAllocations += ThreadAllocations() - before;
    } else {
      R result = (in_.*call)(std::forward<Args>(args)...);
      platformAllocations += ThreadAllocations() - before;
      return result;
    }
  }

  void Delivered() {
    passData_ = true;
    calls.back().lastData = NowNs();
  }

  platform::HidPlatform& in_;
  bool inCall_ = false;
  bool passData_ = false;
  platform::Handle readEvent_ = 0;
};

}  // namespace bench
