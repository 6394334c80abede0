// A layer that writes one trace line per platform call that does the
// system's work: its name, arguments, result and, for a failed call, the
// thread's last error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forwarding_hid_platform.h"

namespace OrvaneHID::platform {

class TracingHidPlatform : public ForwardingHidPlatform {
 public:
  using ForwardingHidPlatform::ForwardingHidPlatform;

  Handle SetupDiGetClassDevsA(const Guid* guid, std::uint32_t flags) override;
  bool SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                   DeviceInterfaceData* data) override;
  bool SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data, std::uint8_t* detail,
                                        std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override;
  bool SetupDiDestroyDeviceInfoList(Handle set) override;
  bool HidD_GetAttributes(Handle device, HidAttributes* attributes) override;
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                     SecurityAttributes* security, std::uint32_t disposition,
                     std::uint32_t flags) override;
  bool CloseHandle(Handle h) override;
  Handle CreateEventA(SecurityAttributes* security, bool manualReset, bool initialState,
                      const char* name) override;
  bool ResetEvent(Handle event) override;
  bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                Overlapped* overlapped) override;
  bool WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* written,
                 Overlapped* overlapped) override;
  std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) override;
  bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred,
                           bool wait) override;
  bool CancelIo(Handle file) override;
  std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                               std::uint32_t size) override;

 private:
  // Writes "call <name>(<args>) -> <result>", with ", error N" when failed;
  // the last error is put back as it was.
  void Traced(const char* name, const std::string& args, const std::string& result, bool failed);
};

}  // namespace OrvaneHID::platform
