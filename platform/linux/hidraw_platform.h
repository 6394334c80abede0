// The HID platform over Linux hidraw: the built-in default on Linux.
//
// The interface list comes from sysfs (see hidraw_sysfs.h) and the device
// paths follow the Windows convention; CreateFileA maps them back to
// /dev/hidrawN. What the transport relies on keeps its Windows meaning:
//  - Sharing. An open that does not share writing holds an exclusive advisory
//    lock (flock) on the node, an open with write access that shares writing
//    a shared one, so while one holder keeps the write interface open sharing
//    reading only, any other read-write open fails with error 32, in this
//    process or in another. Every open asking for write access counts as a
//    writer; sharing of reading is not modelled.
//  - Overlapped reads. ReadFile takes a report that is already queued at once;
//    otherwise it returns false with error 997 and the read stays pending in
//    the kernel's queue. WaitForSingleObject on the read's event polls the
//    node for at most the time-out and completes the read when a report
//    arrives. CancelIo ends a pending read with error 995 and takes nothing
//    from the queue, so no report is lost to a cancel.
//  - Unplugging. Once the device is gone, reads fail with error 1167 and the
//    attributes query fails.
// One read may be pending per handle. Handles are shared by the threads of
// the process; the last-error value is per thread. No handle is inherited by
// programs the process starts.
//
// The nodes belong to root unless a udev rule grants access, for instance
//   SUBSYSTEM=="hidraw", ATTRS{idVendor}=="f0e1", ATTRS{idProduct}=="0120", TAG+="uaccess"
// in /etc/udev/rules.d/70-orvane-reader.rules; without it an ordinary user's
// process lists the reader but cannot open it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/hid_platform.h"

namespace platform {

class HidrawPlatform : public HidPlatform {
 public:
  // sysfsRoot and devRoot are "/sys" and "/dev" on a running system.
  HidrawPlatform(std::string sysfsRoot, std::string devRoot);
  ~HidrawPlatform() override;

  std::uint32_t GetLastError() override;
  void SetLastError(std::uint32_t code) override;

  void HidD_GetHidGuid(Guid* guid) override;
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

  // Number of handles currently open (files, events, device sets).
  std::size_t OpenHandleCount();

  struct DeviceIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
  };

 protected:
  // Asks an open node for its IDs (HIDIOCGRAWINFO); false with errno set when
  // the device does not answer. Tests on plain files replace it.
  virtual bool QueryDeviceIds(int fd, DeviceIds* ids);

 private:
  struct Object;
  struct File;
  struct Event;
  struct DeviceSet;

  Handle Insert(std::shared_ptr<Object> object);
  template <typename T>
  std::shared_ptr<T> Find(Handle h);
  std::shared_ptr<Event> FindEventOf(const Overlapped* overlapped);
  bool Fail(std::uint32_t error);
  bool CompletePendingRead(File& file, int timeoutMs);

  std::string sysfsRoot_;
  std::string devRoot_;
  std::mutex mutex_;
  std::unordered_map<Handle, std::shared_ptr<Object>> handles_;
  std::unordered_map<std::string, std::weak_ptr<Event>> namedEvents_;
  Handle nextHandle_ = 0x100;
};

}  // namespace platform
