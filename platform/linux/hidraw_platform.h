// The HID platform over Linux hidraw, the built-in default on Linux: the
// Windows calls the transport makes, with their Windows meaning, over sysfs
// (hidraw_sysfs.h) and the /dev/hidrawN nodes. One read may be pending per
// handle; handles are shared by the process's threads, the last error is per
// thread. The behaviour is held by tests/contract/contract_tests.cpp (what
// every backend does) and tests/hidraw/platform_test.cpp (what only hidraw
// does); each concern has its own file, hidraw_*.cpp.
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/linux/hidraw_sysfs.h"

namespace OrvaneHID::platform {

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
  // The USB device in sysfs that holds the interface (the parent of its USB
  // interface); a HID device that is not on USB is a device of its own.
  bool GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) override;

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

  // Whether an open of path with these accesses (read, write or both) and
  // share mode would be granted now, with every check an open makes, but
  // without taking part in the sharing: the share check is made under the
  // node's momentary lock, which other openers wait for, and leaves no mark,
  // so it never makes another's open fail. 0 when it would be granted, else
  // the error the open would fail with. No handle is made.
  std::uint32_t CheckOpen(const char* path, std::uint32_t access, std::uint32_t share);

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
  // Reads an open node's report descriptor (HIDIOCGRDESC); false when the
  // device does not answer. Tests on plain files replace it.
  virtual bool QueryReportDescriptor(int fd, std::vector<std::uint8_t>* descriptor);
  // Whether the device an open node's descriptor was opened on has gone (it
  // polls as failed). Tests on plain files replace it.
  virtual bool DeviceGone(int fd);
  // The same, from the events a poll of the descriptor returned, which a
  // read's wait has at hand. Tests on plain files replace it.
  virtual bool PolledAsGone(int fd, short revents);
  // Polls descriptors for input, waiting at most left (nullptr: no limit),
  // and leaves in left what is still to wait once a signal has cut the wait
  // short. Returns as poll() does. Tests replace it to see the waits asked.
  virtual int PollForInput(pollfd* fds, int count, timespec* left);
  // The monotonic clock a wait cut short by a signal is measured on. Tests
  // replace it.
  virtual void ReadClock(timespec* now);

 private:
  struct Object;
  struct File;
  struct Event;
  struct DeviceSet;

  Handle Insert(std::shared_ptr<Object> object);
  // The object of a handle; without a lock while nothing has been closed.
  std::shared_ptr<Object> Resolve(Handle h);
  template <typename T>
  std::shared_ptr<T> Find(Handle h);
  // Whether h is an open handle of that kind; without a lock, nor the object.
  template <typename T>
  bool Holds(Handle h);
  // The kind of object this thread last saw h name, while no handle has been
  // closed since; false when it has not seen h.
  bool CachedKind(Handle h, int* kind);
  std::shared_ptr<Event> FindEventOf(const Overlapped* overlapped);
  bool Fail(std::uint32_t error);
  // The node open on fd is still the interface that path was listed for.
  bool StillListedAs(int fd, const hidraw::NodeFacts& facts, const std::string& path);
  Handle OpenWithoutAccess(std::shared_ptr<File> file, const char* path);
  // Opens file's node for its accesses and checks it is still the interface
  // path was listed for and usable; then takes its share (takePart), or only
  // checks it. 0, else the error.
  std::uint32_t OpenNode(File& file, const char* path, std::uint32_t share, bool takePart);
  bool CompletePendingRead(File& file, timespec* left, std::uint64_t read);
  // After a wait was cut short: what is left of it in left, by the clock;
  // false once nothing is.
  bool TimeLeftAfterInterruption(timespec* left, std::int64_t* deadlineNs);

  std::string sysfsRoot_;
  std::string devRoot_;
  std::mutex mutex_;
  std::unordered_map<Handle, std::shared_ptr<Object>> handles_;
  std::unordered_map<std::string, std::weak_ptr<Event>> namedEvents_;
  Handle nextHandle_ = 0x100;
};

}  // namespace OrvaneHID::platform
