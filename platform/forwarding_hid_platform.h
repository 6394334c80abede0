// A HID platform that passes every call to an inner one: the base of the
// layers that watch, time or break the calls of another platform. A layer
// overrides only the members it changes (calling this base for the real
// work), or the two hooks that run around each call that reaches the system.
#pragma once

#include <cstdint>
#include <type_traits>

#include "OrvaneHID/platform/hid_platform.h"

namespace OrvaneHID::platform {

// The calls of the seam that do the system's work, in the order of the seam.
// GetLastError, SetLastError and HidD_GetHidGuid only read or set the
// thread's state and have none.
enum class HidCall {
  kSetupDiGetClassDevs,
  kSetupDiEnumDeviceInterfaces,
  kSetupDiGetDeviceInterfaceDetail,
  kSetupDiDestroyDeviceInfoList,
  kHidD_GetAttributes,
  kCreateFile,
  kCloseHandle,
  kCreateEvent,
  kResetEvent,
  kReadFile,
  kWriteFile,
  kWaitForSingleObject,
  kGetOverlappedResult,
  kCancelIo,
  kFormatMessage,
  kGetInterfaceDeviceId,
  kCount
};

class ForwardingHidPlatform : public HidPlatform {
 public:
  explicit ForwardingHidPlatform(HidPlatform& inner) : inner_(inner) {}

  std::uint32_t GetLastError() override { return inner_.GetLastError(); }
  void SetLastError(std::uint32_t code) override { inner_.SetLastError(code); }
  void HidD_GetHidGuid(Guid* guid) override { inner_.HidD_GetHidGuid(guid); }

  Handle SetupDiGetClassDevsA(const Guid* guid, std::uint32_t flags) override {
    return Call(HidCall::kSetupDiGetClassDevs,
                [&] { return inner_.SetupDiGetClassDevsA(guid, flags); });
  }
  bool SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                   DeviceInterfaceData* data) override {
    return Call(HidCall::kSetupDiEnumDeviceInterfaces,
                [&] { return inner_.SetupDiEnumDeviceInterfaces(set, guid, index, data); });
  }
  bool SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data, std::uint8_t* detail,
                                        std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    return Call(HidCall::kSetupDiGetDeviceInterfaceDetail, [&] {
      return inner_.SetupDiGetDeviceInterfaceDetailA(set, data, detail, detailSize, requiredSize);
    });
  }
  bool SetupDiDestroyDeviceInfoList(Handle set) override {
    return Call(HidCall::kSetupDiDestroyDeviceInfoList,
                [&] { return inner_.SetupDiDestroyDeviceInfoList(set); });
  }
  bool HidD_GetAttributes(Handle device, HidAttributes* attributes) override {
    return Call(HidCall::kHidD_GetAttributes,
                [&] { return inner_.HidD_GetAttributes(device, attributes); });
  }
  bool GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) override {
    return Call(HidCall::kGetInterfaceDeviceId,
                [&] { return inner_.GetInterfaceDeviceId(set, data, id); });
  }
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                     SecurityAttributes* security, std::uint32_t disposition,
                     std::uint32_t flags) override {
    return Call(HidCall::kCreateFile, [&] {
      return inner_.CreateFileA(path, access, share, security, disposition, flags);
    });
  }
  bool CloseHandle(Handle h) override {
    return Call(HidCall::kCloseHandle, [&] { return inner_.CloseHandle(h); });
  }
  Handle CreateEventA(SecurityAttributes* security, bool manualReset, bool initialState,
                      const char* name) override {
    return Call(HidCall::kCreateEvent,
                [&] { return inner_.CreateEventA(security, manualReset, initialState, name); });
  }
  bool ResetEvent(Handle event) override {
    return Call(HidCall::kResetEvent, [&] { return inner_.ResetEvent(event); });
  }
  bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                Overlapped* overlapped) override {
    return Call(HidCall::kReadFile,
                [&] { return inner_.ReadFile(file, buffer, size, read, overlapped); });
  }
  bool WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* written,
                 Overlapped* overlapped) override {
    return Call(HidCall::kWriteFile,
                [&] { return inner_.WriteFile(file, buffer, size, written, overlapped); });
  }
  std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) override {
    return Call(HidCall::kWaitForSingleObject,
                [&] { return inner_.WaitForSingleObject(object, milliseconds); });
  }
  bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred,
                           bool wait) override {
    return Call(HidCall::kGetOverlappedResult,
                [&] { return inner_.GetOverlappedResult(file, overlapped, transferred, wait); });
  }
  bool CancelIo(Handle file) override {
    return Call(HidCall::kCancelIo, [&] { return inner_.CancelIo(file); });
  }
  std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                               std::uint32_t size) override {
    return Call(HidCall::kFormatMessage,
                [&] { return inner_.FormatMessageA(flags, code, buffer, size); });
  }

 protected:
  // Run just before and just after the inner platform does a call's work; a
  // call that throws from Before never reaches the inner platform.
  virtual void Before(HidCall) {}
  virtual void After(HidCall) {}

 private:
  template <typename Work>
  std::invoke_result_t<const Work&> Call(HidCall call, const Work& work) {
    Before(call);
    const auto result = work();
    After(call);
    return result;
  }

  HidPlatform& inner_;
};

}  // namespace OrvaneHID::platform
