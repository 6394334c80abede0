// The simulated bus's state and the helpers that work on it, shared by the
// bus's three parts: the Windows object model (simulated_bus.cpp: handles,
// events, share modes, overlapped records), the virtual-time scheduler
// (bus_scheduler.cpp: what is due when, waits) and the test-control API
// (bus_control.cpp: readers, scans, unplugs, faults, counts).
//
// The locking rule, for all three: every member of SimulatedBus runs its body
// through Locked, which holds the bus's one mutex for the whole call, and
// every helper of Impl runs with it held. The only place that lets go is
// AdvanceTo, while a real clock sleeps; whatever a wait checks it checks
// again once it holds the lock again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/simulated_bus.h"

namespace OrvaneHID::sim {

using platform::Handle;
using platform::Overlapped;

// A wait with no time-out gives up after this much simulated time.
constexpr std::uint64_t kEndlessMs = 24ull * 60 * 60 * 1000;

struct SimulatedBus::Impl {
  struct Event {
    bool manual;
    bool signalled;
  };
  struct PendingRead {
    Overlapped* ov;
    std::uint8_t* buffer;
    std::uint32_t size;
    std::shared_ptr<Event> event;
  };
  struct File {
    InterfaceId iface;
    std::uint32_t access, share;
    bool overlapped;
    std::uint64_t generation;
    std::deque<Bytes> buffered;
    std::deque<PendingRead> pending;
  };
  struct Set {
    std::vector<InterfaceId> members;
  };
  struct Object {
    std::shared_ptr<File> file;
    std::shared_ptr<Event> event;
    std::shared_ptr<Set> set;
  };
  struct Interface {
    std::string path;
    std::uint16_t vendorId = 0, productId = 0;
    std::optional<ReaderId> reader;
    std::string device;  // what GetInterfaceDeviceId gives: one text per device
    int number = -1;     // 0 = input, 1 = output, for a reader's interfaces
    bool present = true;
    bool openable = true;
    Vanish vanish = Vanish::kNever;
    std::uint64_t generation = 0;
  };
  struct Scheduled {
    std::uint64_t at;
    Bytes bytes;
  };
  struct Reader {
    DeviceModel model;
    InterfaceId read, write;
    bool plugged = true;
    std::deque<Scheduled> queue;  // in time order
    bool babbling = false;
    Bytes babble;
    std::uint32_t babbleInterval = 0;
    std::uint64_t babbleNext = 0;
    std::optional<Bytes> onCancel;
    std::uint32_t closeCancelDelay = 0;
    std::optional<std::uint64_t> unplugAt, replugAt;
    std::uint64_t unplugAtReportsRead = 0;  // 0: none
    std::uint64_t reportsRead = 0;
    std::uint64_t droppedReports = 0;
    std::optional<std::uint64_t> lastDeviceReportAt;  // of the device's own reports
    std::vector<OutputRecord> outputs;
  };
  struct Fault {
    Op op;
    std::uint64_t call;
    std::uint32_t error;
  };

  explicit Impl(platform::Clock& c) : clock(c), virtualTime(c.IsVirtual()) {}

  platform::Clock& clock;
  const bool virtualTime;
  mutable std::mutex mutex;
  Handle nextHandle = 4;
  std::map<Handle, Object> objects;
  std::map<std::string, std::weak_ptr<Event>> eventNames;
  std::vector<Interface> interfaces;
  std::vector<Reader> readers;
  std::vector<Fault> faults;
  // Reads of closed handles whose cancel has not taken effect yet, by time.
  struct Orphan {
    std::uint64_t at;
    PendingRead read;
  };
  std::deque<Orphan> orphans;
  std::uint64_t calls[static_cast<std::size_t>(Op::kCount)] = {};
  std::vector<OpenRecord> opens;
  std::vector<EventRecord> eventCreations;
  std::uint64_t endlessWaits = 0;

  // The calling thread's last error, as the system keeps it.
  static inline thread_local std::uint32_t t_lastError = 0;

  // --- The Windows object model (simulated_bus.cpp).

  template <typename T>
  static T Fail(std::uint32_t error, T result) {
    t_lastError = error;
    return result;
  }

  // Counts the call and tells whether an armed fault fails it.
  bool Faulted(Op op);

  Handle NewHandle(Object o) {
    const Handle h = nextHandle;
    nextHandle += 4;
    objects.emplace(h, std::move(o));
    return h;
  }

  File* FileOf(Handle h) {
    auto it = objects.find(h);
    return it != objects.end() ? it->second.file.get() : nullptr;
  }

  std::shared_ptr<Event> EventOf(Handle h) {
    auto it = objects.find(h);
    return it != objects.end() ? it->second.event : nullptr;
  }

  Set* SetOf(Handle h) {
    auto it = objects.find(h);
    return it != objects.end() ? it->second.set.get() : nullptr;
  }

  bool Present(const Interface& i) const {
    return i.reader ? readers[*i.reader].plugged : i.present;
  }

  // A handle whose device has gone away since it was opened.
  bool Stale(const File& f) const {
    const Interface& i = interfaces[f.iface];
    return !Present(i) || f.generation != i.generation;
  }

  static void Signal(const std::shared_ptr<Event>& e) {
    if (e) e->signalled = true;
  }

  void Complete(PendingRead& p, std::uintptr_t status, const Bytes* report);

  void CountRead(const File& f);

  // Hands buffered reports to the reads waiting for them.
  void Service(File& f);

  void Arrive(ReaderId r, const Bytes& report);

  void CompleteAll(File& f, std::uintptr_t status);

  bool HasPending(const File& f, const Overlapped* ov) const {
    return std::any_of(f.pending.begin(), f.pending.end(),
                       [ov](const PendingRead& p) { return p.ov == ov; });
  }

  std::optional<ReaderId> ReaderOf(const File& f) const { return interfaces[f.iface].reader; }

  // --- The virtual-time scheduler (bus_scheduler.cpp).

  void DoUnplug(ReaderId id);

  void DoReplug(ReaderId id);

  void Schedule(ReaderId id, std::uint64_t at, Bytes bytes);

  // Reports of the device (a document, a reply, any report a test sends),
  // offsets from now. The device sends in order: a batch starts no sooner
  // than spacingMs after the last report of the one before it.
  void ScheduleAll(ReaderId id, const std::vector<InputReport>& reports, std::uint64_t now,
                   std::uint32_t spacingMs);

  // What happens next on a reader; the order of the values orders things
  // that happen at the same moment: reports first, then unplugging, then
  // plugging, then a late cancel.
  enum class Happening { kReport, kBabble, kUnplug, kReplug, kLateCancel };
  // The next thing that happens on the bus, by time.
  struct Next {
    std::uint64_t at;
    Happening kind;
    ReaderId reader;
  };

  std::optional<Next> NextThing() const;

  // Lets everything due by now happen, in time order.
  void Pump();

  // Moves time on to target; a real clock sleeps without holding the lock.
  void AdvanceTo(std::uint64_t target, std::unique_lock<std::mutex>& lock);

  // Advances time until done() holds or the deadline passes; false when the
  // deadline came first (or nothing could ever make done() hold).
  template <typename Done>
  bool WaitFor(Done done, std::optional<std::uint64_t> deadline,
               std::unique_lock<std::mutex>& lock) {
    Pump();
    const std::uint64_t giveUp = deadline.value_or(clock.NowMs() + kEndlessMs);
    while (!done()) {
      const std::uint64_t now = clock.NowMs();
      if (now >= giveUp) {
        if (!deadline) ++endlessWaits;
        return false;
      }
      auto next = NextThing();
      if (!next && !deadline && virtualTime) {
        ++endlessWaits;
        return false;
      }
      std::uint64_t target = giveUp;
      if (next && next->at < target) target = std::max(next->at, now);
      AdvanceTo(target, lock);
    }
    return true;
  }
};

template <typename Body>
decltype(auto) SimulatedBus::Locked(Body&& body) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if constexpr (std::is_invocable_v<Body&, Impl&>)
    return body(*impl_);
  else
    return body(*impl_, lock);
}

}  // namespace OrvaneHID::sim
