// The HID platform a Linux process uses unless another one is installed: a bus
// with no HID interfaces on it, where every device operation fails as the
// system's would.
#include "platform/hid_platform.h"

namespace platform {
namespace {

class EmptyBus final : public HidPlatform {
 public:
  std::uint32_t GetLastError() override { return last_error_; }
  void SetLastError(std::uint32_t code) override { last_error_ = code; }

  void HidD_GetHidGuid(Guid* guid) override {
    *guid = Guid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  }
  Handle SetupDiGetClassDevsA(const Guid*, std::uint32_t) override {
    return Fail<Handle>(kErrorInvalidParameter, kInvalidHandle);
  }
  bool SetupDiEnumDeviceInterfaces(Handle, const Guid*, std::uint32_t,
                                   DeviceInterfaceData*) override {
    return Fail(kErrorInvalidHandle, false);
  }
  bool SetupDiGetDeviceInterfaceDetailA(Handle, DeviceInterfaceData*, std::uint8_t*, std::uint32_t,
                                        std::uint32_t*) override {
    return Fail(kErrorInvalidHandle, false);
  }
  bool SetupDiDestroyDeviceInfoList(Handle) override { return Fail(kErrorInvalidHandle, false); }
  bool HidD_GetAttributes(Handle, HidAttributes*) override {
    return Fail(kErrorInvalidHandle, false);
  }
  Handle CreateFileA(const char*, std::uint32_t, std::uint32_t, SecurityAttributes*, std::uint32_t,
                     std::uint32_t) override {
    return Fail<Handle>(kErrorFileNotFound, kInvalidHandle);
  }
  bool CloseHandle(Handle) override { return Fail(kErrorInvalidHandle, false); }
  Handle CreateEventA(SecurityAttributes*, bool, bool, const char*) override {
    return Fail<Handle>(kErrorNotEnoughMemory, 0);
  }
  bool ResetEvent(Handle) override { return Fail(kErrorInvalidHandle, false); }
  bool ReadFile(Handle, void*, std::uint32_t, std::uint32_t*, Overlapped*) override {
    return Fail(kErrorInvalidHandle, false);
  }
  bool WriteFile(Handle, const void*, std::uint32_t, std::uint32_t*, Overlapped*) override {
    return Fail(kErrorInvalidHandle, false);
  }
  std::uint32_t WaitForSingleObject(Handle, std::uint32_t) override {
    return Fail(kErrorInvalidHandle, kWaitFailed);
  }
  bool GetOverlappedResult(Handle, Overlapped*, std::uint32_t*, bool) override {
    return Fail(kErrorInvalidHandle, false);
  }
  bool CancelIo(Handle) override { return Fail(kErrorInvalidHandle, false); }
  std::uint32_t FormatMessageA(std::uint32_t, std::uint32_t, char*, std::uint32_t) override {
    return Fail(kErrorInvalidParameter, 0u);
  }

 private:
  template <typename T>
  T Fail(std::uint32_t error, T result) {
    last_error_ = error;
    return result;
  }
  static thread_local std::uint32_t last_error_;
};

thread_local std::uint32_t EmptyBus::last_error_ = 0;

}  // namespace

HidPlatform& BuiltInHidPlatform() {
  static EmptyBus bus;
  return bus;
}

}  // namespace platform
