// What a handle of the hidraw platform names: a file (a node open for reads
// and writes, with its pending read), an event, or a device set, and the
// lookups from a handle to them. Internal to platform/linux; holds no system
// calls of its own (the file's read steps are in hidraw_overlapped_read.cpp).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"

namespace OrvaneHID::platform {

namespace hidraw {

// A read's completion record is asked for without the file's lock, and may be
// on another thread than the one that completes the read: its state is
// stored last and read first, so that the count stored before it holds.
inline void SetStatus(Overlapped* overlapped, std::uintptr_t status) {
  __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
}
inline std::uintptr_t StatusOf(const Overlapped* overlapped) {
  return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

}  // namespace hidraw

struct HidrawPlatform::Object {
  enum class Kind { kFile, kEvent, kDeviceSet };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct HidrawPlatform::Event final : Object {
  static constexpr Kind kKind = Kind::kEvent;
  explicit Event(bool manual, bool initial)
      : Object(kKind), manualReset(manual), signalled(initial) {}

  void Set();
  void Reset();
  // Takes the signal if there is one (an auto-reset event gives it up).
  bool TryTake();
  bool TakeFor(std::uint32_t ms);

  std::mutex m;
  std::condition_variable cv;
  int waiters = 0;  // in TakeFor: a completion that nobody waits for notifies no one
  const bool manualReset;
  bool signalled;
  std::string name;
  // The file whose pending read signals this event when it completes.
  std::weak_ptr<File> source;

 private:
  bool TakeLocked();
};

struct HidrawPlatform::File final : Object {
  static constexpr Kind kKind = Kind::kFile;
  File() : Object(kKind) {}
  ~File() override;

  struct Pending {
    bool active = false;
    void* buffer = nullptr;
    std::uint32_t size = 0;
    Overlapped* overlapped = nullptr;
    std::shared_ptr<Event> event;
  };

  // Ends the pending read; the caller holds m. byWaiter: one of the read's
  // waiters ends it.
  void FinishLocked(std::uintptr_t status, std::uint32_t count, bool byWaiter);
  // Wakes the other threads that poll for a read that ends.
  void WakeWaitersLocked();
  // A waiter leaves the wait of the read numbered `read`.
  void LeaveLocked(std::uint64_t read);
  // Before a read starts: the waking descriptor, made once per file. False
  // when the system has none to give (no descriptor left).
  bool PrepareWakeLocked();
  // Reads one input report in the system's layout; the bytes stored, or -1
  // with errno set.
  ssize_t ReadReport(void* buffer) const;

  int fd = -1;
  bool overlapped = false;
  // The access the handle was opened with: the descriptor of a handle that
  // only writes can read as well (sharing needs it readable).
  bool reads = false;
  bool writes = false;
  hidraw::ReportLayout layout;
  std::string node;
  hidraw::NodeFacts facts;  // what sysfs told at the open
  std::mutex m;
  Pending pending;
  // Polled beside the node by a read's waiters (-1: none made yet); readable
  // while woken, until the waiters of the reads that ended have left.
  int wake = -1;
  bool woken = false;
  std::uint64_t serial = 0;        // the number of the latest read that was pending
  int polling = 0;                 // threads in the wait of the pending read
  int ended = 0;                   // threads still in the wait of a read that has ended
  std::condition_variable waking;  // woken cleared, or the pending read ended
  // Learned from a poll or a read: the device has gone, and every read fails.
  bool gone = false;
  // The last read completed with a report: the next one is started without a
  // look at the queue first (see ReadFile).
  bool delivered = false;
};

struct HidrawPlatform::DeviceSet final : Object {
  static constexpr Kind kKind = Kind::kDeviceSet;
  DeviceSet() : Object(kKind) {}
  std::vector<std::string> paths;
  std::vector<std::string> devices;  // GetInterfaceDeviceId, one for each path
};

template <typename T>
std::shared_ptr<T> HidrawPlatform::Find(Handle h) {
  auto object = Resolve(h);
  return object && object->kind == T::kKind ? std::static_pointer_cast<T>(std::move(object))
                                            : nullptr;
}

template <typename T>
bool HidrawPlatform::Holds(Handle h) {
  int kind = -1;
  if (CachedKind(h, &kind)) return kind == static_cast<int>(T::kKind);
  return Find<T>(h) != nullptr;
}

}  // namespace OrvaneHID::platform
