// The HID platform over Linux hidraw: the built-in default on Linux.
//
// The interface list comes from sysfs (see hidraw_sysfs.h) and the device
// paths follow the Windows convention; CreateFileA maps them back to
// /dev/hidrawN. What the transport relies on keeps its Windows meaning:
//  - Sharing (share_mode.h). Each open handle marks the node (byte-range
//    open file description locks on bytes of its lock space) with the
//    accesses it has and those it does not share, so an open that wants an
//    access a holder does not share, or that does not share an access a
//    holder has, fails with error 32, in this
//    process or in another, as on Windows. Another program's flock of the
//    node, or its byte-range lock on the bytes the marks use, at the moment
//    of the open, also means the node is held (error 32); a lock on other
//    bytes is not seen. Another opener's momentary step is waited for (a few
//    milliseconds at most), no lasting lock is. A child forked without exec
//    shares the handle's locks, and so the handle's place among the holders,
//    until it closes the descriptor or exits, as a child that inherits a
//    handle does on Windows.
//  - Identity. A path names the node it was listed with (the kernel gives a
//    freed node number to the next device); an open fails with error 2
//    unless sysfs lists the node under that name with the path's IDs and
//    interface marker, the descriptor is on that node, the device answers
//    with those IDs, and the descriptor's own device is still there (once it
//    has gone, what answers for the number may be the next device). That is
//    all it checks: a device with the same IDs and interface that has since
//    been given the freed number opens under the old path.
//  - Report layout, from the interface's report descriptor. A read hands
//    over one input report led by its report ID, or by 0 when the device
//    does not number its input reports (hidraw gives those without it), and
//    counts that byte: an unnumbered 63-byte report reads as 64 bytes. A
//    shorter report reads at the same length, the rest zeros, as on Windows.
//    The buffer must hold the system's report length (error 1784). A write
//    takes one whole output report led by an ID the device has, or by 0 when
//    it does not number them (error 87). An interface without input (output)
//    reports refuses reads (writes) with error 1. A device whose descriptor
//    cannot be read or parsed cannot be opened (error 31).
//  - Overlapped reads. ReadFile takes a report that is already queued at once;
//    otherwise it returns false with error 997 and the read stays pending in
//    the kernel's queue. A read right after one that completed with a report
//    is always pending (the system may leave any overlapped read pending).
//    WaitForSingleObject on the read's event polls the node for at most the
//    time-out and completes the read when a report arrives: one poll and one
//    read per report; a signal that cuts the wait short does not stretch
//    it (by more than the runs of two handlers), and a CancelIo or CloseHandle
//    on another thread ends it with error 995, also when a new read has
//    started by the time the waiter looks. A read that no cancel could wake,
//    for want of a descriptor, fails at once (error 1450). GetOverlappedResult without
//    waiting, or a wait of no time, looks at the queue once and completes the read when a report is
//    there, as the system completes it in the background. CancelIo ends a pending read with error
//    995 and takes nothing from the queue, so no report is lost to a cancel.
//  - Unplugging. Once the device is gone, reads fail with error 1167, also
//    for reports it sent before (hidraw would still hand those over), and the
//    attributes query fails, also once another device has the node's number.
// One read may be pending per handle. Handles are shared by the threads of
// the process; the last-error value is per thread. No handle is inherited by
// programs the process starts. An open or a listing that finds no descriptor
// free (the process's limit, or the system's) fails with error 4, as does an
// open on Windows once the process has too many handles, rather than passing
// for a device that is not there. Every descriptor the platform opens is 3 or
// above, so a process started with standard descriptors closed never writes
// its output to a node.
//
// The nodes belong to root unless a udev rule grants access, for instance
//   SUBSYSTEM=="hidraw", ATTRS{idVendor}=="f0e1", ATTRS{idProduct}=="0120", TAG+="uaccess"
// in /etc/udev/rules.d/70-orvane-reader.rules; without it an ordinary user's
// process lists the reader but cannot open it.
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

}  // namespace platform
