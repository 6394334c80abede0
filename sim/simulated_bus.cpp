#include "sim/simulated_bus.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/system_messages.h"
#include "transport/modHidAPIs.h"

namespace sim {

using platform::Handle;
using platform::Overlapped;

namespace {

using platform::kStatusCancelled;
using platform::kStatusDeviceNotConnected;
using platform::kStatusPending;
using platform::kStatusSuccess;

constexpr std::uint32_t kErrorNoSuchDeviceInterface = 0xE000020B;

// Reports the HID class driver keeps per open handle before it drops the
// oldest.
constexpr std::size_t kInputBufferReports = 32;
// A wait with no time-out gives up after this much simulated time.
constexpr std::uint64_t kEndlessMs = 24ull * 60 * 60 * 1000;
constexpr std::uint16_t kVersionNumber = 0x0100;

thread_local std::uint32_t t_lastError = 0;

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

const char* OpName(Op op) {
  static const char* const kNames[] = {"SetupDiGetClassDevs",
                                       "SetupDiEnumDeviceInterfaces",
                                       "SetupDiGetDeviceInterfaceDetail",
                                       "SetupDiDestroyDeviceInfoList",
                                       "HidD_GetAttributes",
                                       "CreateFile",
                                       "CloseHandle",
                                       "CreateEvent",
                                       "ResetEvent",
                                       "ReadFile",
                                       "WriteFile",
                                       "WaitForSingleObject",
                                       "GetOverlappedResult",
                                       "CancelIo",
                                       "FormatMessage"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<std::size_t>(Op::kCount),
                "one name per operation");
  const auto i = static_cast<std::size_t>(op);
  return i < static_cast<std::size_t>(Op::kCount) ? kNames[i] : "?";
}

std::string HidDevicePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                          const std::string& instance) {
  char ids[48];
  if (interfaceNumber >= 0)
    std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x&mi_%02d", vendorId, productId,
                  interfaceNumber);
  else
    std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", vendorId, productId);
  return std::string("\\\\?\\hid#") + ids + "#" + instance + "&0000#" +
         platform::kHidInterfaceClassText;
}

ReaderConfig::ReaderConfig()
    : vendorId(modHidAPIs::kReaderVendorId),
      productId(static_cast<std::uint16_t>(modHidAPIs::kReaderProductId)) {}

// ---------------------------------------------------------------------------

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
    int number = -1;  // 0 = input, 1 = output, for a reader's interfaces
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
    std::vector<OutputRecord> outputs;
  };
  struct Fault {
    Op op;
    std::uint64_t call;
    std::uint32_t error;
  };

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mutex); }

  explicit Impl(platform::Clock& c)
      : clock(c), virtualTime(dynamic_cast<platform::VirtualClock*>(&c) != nullptr) {}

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

  // --- Helpers; all run with the lock held.

  template <typename T>
  static T Fail(std::uint32_t error, T result) {
    t_lastError = error;
    return result;
  }

  // Counts the call and tells whether an armed fault fails it.
  bool Faulted(Op op) {
    const std::uint64_t n = ++calls[static_cast<std::size_t>(op)];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op == op && it->call == n) {
        t_lastError = it->error;
        faults.erase(it);
        return true;
      }
    }
    return false;
  }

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

  void Complete(PendingRead& p, std::uintptr_t status, const Bytes* report) {
    std::uint32_t n = 0;
    if (report) {
      n = static_cast<std::uint32_t>(std::min<std::size_t>(report->size(), p.size));
      std::copy_n(report->begin(), n, p.buffer);
    }
    p.ov->Internal = status;
    p.ov->InternalHigh = n;
    Signal(p.event);
  }

  void CountRead(const File& f) {
    const Interface& i = interfaces[f.iface];
    if (!i.reader) return;
    Reader& r = readers[*i.reader];
    ++r.reportsRead;
    if (r.unplugAtReportsRead && r.reportsRead >= r.unplugAtReportsRead) {
      r.unplugAtReportsRead = 0;
      r.unplugAt = clock.NowMs();
    }
  }

  // Hands buffered reports to the reads waiting for them.
  void Service(File& f) {
    while (!f.pending.empty() && !f.buffered.empty()) {
      PendingRead p = f.pending.front();
      f.pending.pop_front();
      Complete(p, kStatusSuccess, &f.buffered.front());
      f.buffered.pop_front();
      CountRead(f);
    }
  }

  void Arrive(ReaderId r, const Bytes& report) {
    const InterfaceId in = readers[r].read;
    for (auto& entry : objects) {
      File* f = entry.second.file.get();
      if (!f || f->iface != in || Stale(*f) || !(f->access & platform::kGenericRead)) continue;
      if (f->buffered.size() == kInputBufferReports) f->buffered.pop_front();
      f->buffered.push_back(report);
      Service(*f);
    }
  }

  void CompleteAll(File& f, std::uintptr_t status) {
    while (!f.pending.empty()) {
      PendingRead p = f.pending.front();
      f.pending.pop_front();
      Complete(p, status, nullptr);
    }
  }

  void DoUnplug(ReaderId id) {
    Reader& r = readers[id];
    r.unplugAt.reset();
    if (!r.plugged) return;
    r.plugged = false;
    r.queue.clear();
    r.onCancel.reset();
    for (auto& entry : objects) {
      File* f = entry.second.file.get();
      if (!f || (f->iface != r.read && f->iface != r.write)) continue;
      f->buffered.clear();
      CompleteAll(*f, kStatusDeviceNotConnected);
    }
    ++interfaces[r.read].generation;
    ++interfaces[r.write].generation;
  }

  void DoReplug(ReaderId id) {
    Reader& r = readers[id];
    r.replugAt.reset();
    if (r.plugged) return;
    r.plugged = true;
    r.model.PowerOn();
    if (r.babbling) r.babbleNext = clock.NowMs();
  }

  void Schedule(ReaderId id, std::uint64_t at, Bytes bytes) {
    if (bytes.size() > kInputReportSize) bytes.resize(kInputReportSize);
    auto& q = readers[id].queue;
    auto pos = std::upper_bound(q.begin(), q.end(), at,
                                [](std::uint64_t t, const Scheduled& s) { return t < s.at; });
    q.insert(pos, Scheduled{at, std::move(bytes)});
  }

  void ScheduleAll(ReaderId id, const std::vector<InputReport>& reports, std::uint64_t now) {
    for (const auto& r : reports) Schedule(id, now + r.offsetMs, r.bytes);
  }

  // The next thing that happens on the bus, by time; kind orders things that
  // happen at the same moment: reports first, then unplugging, then plugging.
  struct Next {
    std::uint64_t at;
    int kind;  // 0 report, 1 babble, 2 unplug, 3 replug, 4 a late cancel
    ReaderId reader;
  };
  std::optional<Next> NextThing() const {
    std::optional<Next> best;
    auto consider = [&best](std::uint64_t at, int kind, ReaderId r) {
      if (!best || at < best->at || (at == best->at && kind < best->kind)) best = Next{at, kind, r};
    };
    for (ReaderId id = 0; id < readers.size(); ++id) {
      const Reader& r = readers[id];
      if (r.plugged && !r.queue.empty()) consider(r.queue.front().at, 0, id);
      if (r.plugged && r.babbling && r.babbleInterval > 0) consider(r.babbleNext, 1, id);
      if (r.unplugAt) consider(*r.unplugAt, 2, id);
      if (r.replugAt) consider(*r.replugAt, 3, id);
    }
    if (!orphans.empty()) consider(orphans.front().at, 4, 0);
    return best;
  }

  // Lets everything due by now happen, in time order.
  void Pump() {
    const std::uint64_t now = clock.NowMs();
    while (auto next = NextThing()) {
      if (next->at > now) break;
      Reader& r = readers[next->reader];
      switch (next->kind) {
        case 0: {
          Bytes report = std::move(r.queue.front().bytes);
          r.queue.pop_front();
          Arrive(next->reader, report);
          break;
        }
        case 1:
          r.babbleNext += r.babbleInterval;
          Arrive(next->reader, r.babble);
          break;
        case 2:
          DoUnplug(next->reader);
          break;
        case 4:
          Complete(orphans.front().read, kStatusCancelled, nullptr);
          orphans.pop_front();
          break;
        default:
          DoReplug(next->reader);
          break;
      }
    }
  }

  // Moves time on to target; a real clock sleeps without holding the lock.
  void AdvanceTo(std::uint64_t target, std::unique_lock<std::mutex>& lock) {
    if (virtualTime) {
      clock.WaitUntil(target);
    } else {
      lock.unlock();
      clock.WaitUntil(target);
      lock.lock();
    }
    Pump();
  }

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

  bool HasPending(const File& f, const Overlapped* ov) const {
    return std::any_of(f.pending.begin(), f.pending.end(),
                       [ov](const PendingRead& p) { return p.ov == ov; });
  }

  std::optional<ReaderId> ReaderOf(const File& f) const { return interfaces[f.iface].reader; }
};

// ---------------------------------------------------------------------------

SimulatedBus::SimulatedBus(platform::Clock& clock)
    : impl_(std::make_unique<Impl>(clock)), clock_(clock) {}

SimulatedBus::~SimulatedBus() = default;

std::uint64_t SimulatedBus::NowMs() {
  auto lock = impl_->Lock();
  return clock_.NowMs();
}

ReaderId SimulatedBus::AddReader(const ReaderConfig& config) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  const ReaderId id = m.readers.size();
  char instance[32];
  std::snprintf(instance, sizeof(instance), "7&%08x&0",
                static_cast<unsigned>(0x1a2b3c4du + 0x11111111u * id));
  const std::string inst = config.instance.empty() ? instance : config.instance;
  Impl::Reader r;
  r.model.SetInputReports(config.inputReports);
  Impl::Interface in;
  in.path = config.readPath.empty() ? HidDevicePath(config.vendorId, config.productId, 0, inst)
                                    : config.readPath;
  in.vendorId = config.vendorId;
  in.productId = config.productId;
  in.reader = id;
  in.number = 0;
  Impl::Interface out = in;
  out.path = config.writePath.empty() ? HidDevicePath(config.vendorId, config.productId, 1, inst)
                                      : config.writePath;
  out.number = 1;
  r.read = m.interfaces.size();
  m.interfaces.push_back(in);
  r.write = m.interfaces.size();
  m.interfaces.push_back(out);
  m.readers.push_back(std::move(r));
  return id;
}

InterfaceId SimulatedBus::AddInterface(const InterfaceConfig& config) {
  auto lock = impl_->Lock();
  Impl::Interface i;
  i.path = config.path;
  i.vendorId = config.vendorId;
  i.productId = config.productId;
  i.openable = config.openable;
  i.vanish = config.vanish;
  impl_->interfaces.push_back(i);
  return impl_->interfaces.size() - 1;
}

void SimulatedBus::SetInterfacePresent(InterfaceId id, bool present) {
  auto lock = impl_->Lock();
  Impl::Interface& i = impl_->interfaces.at(id);
  if (i.reader) return;
  if (i.present && !present) {
    ++i.generation;
    for (auto& entry : impl_->objects) {
      Impl::File* f = entry.second.file.get();
      if (f && f->iface == id) impl_->CompleteAll(*f, kStatusDeviceNotConnected);
    }
  }
  i.present = present;
}

std::string SimulatedBus::ReadPath(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->interfaces[impl_->readers.at(r).read].path;
}

std::string SimulatedBus::WritePath(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->interfaces[impl_->readers.at(r).write].path;
}

std::size_t SimulatedBus::ReaderCount() const {
  auto lock = impl_->Lock();
  return impl_->readers.size();
}

DeviceModel& SimulatedBus::Device(ReaderId r) {
  auto lock = impl_->Lock();
  return impl_->readers.at(r).model;
}

DeviceState SimulatedBus::State(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->readers.at(r).model.State();
}

bool SimulatedBus::Scan(ReaderId r, const std::string& text, const ScanOptions& options) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  m.Pump();
  Impl::Reader& reader = m.readers.at(r);
  if (!reader.plugged) return false;
  const std::uint64_t now = clock_.NowMs();
  const auto reports = reader.model.Scan(text, options, now);
  if (reports.empty()) return false;
  m.ScheduleAll(r, reports, now);
  return true;
}

void SimulatedBus::SendInput(ReaderId r, const Bytes& report, std::uint32_t delayMs) {
  auto lock = impl_->Lock();
  impl_->Pump();
  if (!impl_->readers.at(r).plugged) return;
  impl_->Schedule(r, clock_.NowMs() + delayMs, report);
}

void SimulatedBus::StartBabbling(ReaderId r, const Bytes& report, std::uint32_t intervalMs) {
  auto lock = impl_->Lock();
  impl_->Pump();
  Impl::Reader& reader = impl_->readers.at(r);
  reader.babbling = true;
  reader.babble = report;
  if (reader.babble.size() > kInputReportSize) reader.babble.resize(kInputReportSize);
  reader.babbleInterval = intervalMs;
  reader.babbleNext = clock_.NowMs();
}

void SimulatedBus::StopBabbling(ReaderId r) {
  auto lock = impl_->Lock();
  impl_->Pump();
  impl_->readers.at(r).babbling = false;
}

void SimulatedBus::ArriveOnNextCancel(ReaderId r, const Bytes& report) {
  auto lock = impl_->Lock();
  impl_->readers.at(r).onCancel = report;
}

void SimulatedBus::CancelLateOnClose(ReaderId r, std::uint32_t delayMs) {
  auto lock = impl_->Lock();
  impl_->readers.at(r).closeCancelDelay = delayMs;
}

std::size_t SimulatedBus::ReadsLeftByClose() const {
  auto lock = impl_->Lock();
  return impl_->orphans.size();
}

void SimulatedBus::Unplug(ReaderId r) {
  auto lock = impl_->Lock();
  impl_->Pump();
  impl_->DoUnplug(r);
}

void SimulatedBus::Replug(ReaderId r) {
  auto lock = impl_->Lock();
  impl_->Pump();
  impl_->DoReplug(r);
}

void SimulatedBus::UnplugAfter(ReaderId r, std::uint32_t delayMs) {
  auto lock = impl_->Lock();
  impl_->readers.at(r).unplugAt = clock_.NowMs() + delayMs;
}

void SimulatedBus::ReplugAfter(ReaderId r, std::uint32_t delayMs) {
  auto lock = impl_->Lock();
  impl_->readers.at(r).replugAt = clock_.NowMs() + delayMs;
}

void SimulatedBus::UnplugAfterReportsRead(ReaderId r, std::uint64_t n) {
  auto lock = impl_->Lock();
  Impl::Reader& reader = impl_->readers.at(r);
  reader.unplugAtReportsRead = reader.reportsRead + std::max<std::uint64_t>(n, 1);
}

bool SimulatedBus::Plugged(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->readers.at(r).plugged;
}

void SimulatedBus::FailCall(Op op, std::uint64_t nth, std::uint32_t error) {
  auto lock = impl_->Lock();
  const std::uint64_t done = impl_->calls[static_cast<std::size_t>(op)];
  impl_->faults.push_back({op, done + std::max<std::uint64_t>(nth, 1), error});
}

void SimulatedBus::ClearFaults() {
  auto lock = impl_->Lock();
  impl_->faults.clear();
}

std::uint64_t SimulatedBus::CallCount(Op op) const {
  auto lock = impl_->Lock();
  return impl_->calls[static_cast<std::size_t>(op)];
}

std::vector<OutputRecord> SimulatedBus::OutputLog(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->readers.at(r).outputs;
}

std::vector<Bytes> SimulatedBus::OutputReports(ReaderId r) const {
  auto lock = impl_->Lock();
  std::vector<Bytes> reports;
  for (const auto& o : impl_->readers.at(r).outputs) reports.push_back(o.bytes);
  return reports;
}

void SimulatedBus::ClearOutputLog(ReaderId r) {
  auto lock = impl_->Lock();
  impl_->readers.at(r).outputs.clear();
}

std::uint64_t SimulatedBus::ReportsRead(ReaderId r) const {
  auto lock = impl_->Lock();
  return impl_->readers.at(r).reportsRead;
}

HandleCounts SimulatedBus::OpenHandles() const {
  auto lock = impl_->Lock();
  HandleCounts c;
  for (const auto& entry : impl_->objects) {
    if (entry.second.file) ++c.files;
    if (entry.second.event) ++c.events;
    if (entry.second.set) ++c.deviceSets;
  }
  return c;
}

std::vector<OpenRecord> SimulatedBus::Opens() const {
  auto lock = impl_->Lock();
  return impl_->opens;
}

std::vector<EventRecord> SimulatedBus::EventCreations() const {
  auto lock = impl_->Lock();
  return impl_->eventCreations;
}

std::uintptr_t SimulatedBus::EventObject(Handle h) const {
  auto lock = impl_->Lock();
  auto it = impl_->objects.find(h);
  if (it == impl_->objects.end() || !it->second.event) return 0;
  return reinterpret_cast<std::uintptr_t>(it->second.event.get());
}

std::uint64_t SimulatedBus::EndlessWaits() const {
  auto lock = impl_->Lock();
  return impl_->endlessWaits;
}

std::uint32_t SimulatedBus::ThreadLastError() { return t_lastError; }

// --- platform::HidPlatform -------------------------------------------------

std::uint32_t SimulatedBus::GetLastError() { return t_lastError; }

void SimulatedBus::SetLastError(std::uint32_t code) { t_lastError = code; }

void SimulatedBus::HidD_GetHidGuid(platform::Guid* guid) {
  if (guid) *guid = platform::kHidInterfaceClass;
}

Handle SimulatedBus::SetupDiGetClassDevsA(const platform::Guid* guid, std::uint32_t flags) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kSetupDiGetClassDevs)) return platform::kInvalidHandle;
  m.Pump();
  auto set = std::make_shared<Impl::Set>();
  if (guid && *guid == platform::kHidInterfaceClass) {
    for (InterfaceId i = 0; i < m.interfaces.size(); ++i)
      if (!(flags & platform::kDigcfPresent) || m.Present(m.interfaces[i]))
        set->members.push_back(i);
  }
  return m.NewHandle(Impl::Object{nullptr, nullptr, set});
}

bool SimulatedBus::SetupDiEnumDeviceInterfaces(Handle set, const platform::Guid* guid,
                                               std::uint32_t index,
                                               platform::DeviceInterfaceData* data) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kSetupDiEnumDeviceInterfaces)) return false;
  Impl::Set* s = m.SetOf(set);
  if (!s) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!data || data->cbSize != sizeof(platform::DeviceInterfaceData))
    return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
  if (!guid || !(*guid == platform::kHidInterfaceClass) || index >= s->members.size())
    return Impl::Fail(platform::kErrorNoMoreItems, false);
  data->InterfaceClassGuid = platform::kHidInterfaceClass;
  data->Flags = 1;  // active
  data->Reserved = s->members[index] + 1;
  return true;
}

bool SimulatedBus::SetupDiGetDeviceInterfaceDetailA(Handle set, platform::DeviceInterfaceData* data,
                                                    std::uint8_t* detail, std::uint32_t detailSize,
                                                    std::uint32_t* requiredSize) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kSetupDiGetDeviceInterfaceDetail)) return false;
  Impl::Set* s = m.SetOf(set);
  if (!s) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!data || data->cbSize != sizeof(platform::DeviceInterfaceData) || data->Reserved == 0 ||
      std::find(s->members.begin(), s->members.end(), data->Reserved - 1) == s->members.end())
    return Impl::Fail(platform::kErrorInvalidParameter, false);
  const Impl::Interface& i = m.interfaces[data->Reserved - 1];
  if (i.vanish == Vanish::kBeforeSizeQuery) return Impl::Fail(kErrorNoSuchDeviceInterface, false);
  const auto needed = static_cast<std::uint32_t>(platform::kDetailPathOffset + i.path.size() + 1);
  if (!detail) {
    if (detailSize != 0) return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
    if (requiredSize) *requiredSize = needed;
    return Impl::Fail(platform::kErrorInsufficientBuffer, false);
  }
  std::uint32_t recordSize = 0;
  std::memcpy(&recordSize, detail, sizeof(recordSize));
  if (detailSize < sizeof(recordSize) || recordSize != platform::kDetailRecordSize)
    return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
  if (i.vanish == Vanish::kBeforeDetailQuery) return Impl::Fail(kErrorNoSuchDeviceInterface, false);
  if (requiredSize) *requiredSize = needed;
  if (detailSize < needed) return Impl::Fail(platform::kErrorInsufficientBuffer, false);
  std::memcpy(detail + platform::kDetailPathOffset, i.path.c_str(), i.path.size() + 1);
  return true;
}

bool SimulatedBus::SetupDiDestroyDeviceInfoList(Handle set) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kSetupDiDestroyDeviceInfoList)) return false;
  if (!m.SetOf(set)) return Impl::Fail(platform::kErrorInvalidHandle, false);
  m.objects.erase(set);
  return true;
}

bool SimulatedBus::HidD_GetAttributes(Handle device, platform::HidAttributes* attributes) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kHidD_GetAttributes)) return false;
  m.Pump();
  Impl::File* f = m.FileOf(device);
  if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!attributes || attributes->Size != sizeof(platform::HidAttributes))
    return Impl::Fail(platform::kErrorInvalidParameter, false);
  if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
  const Impl::Interface& i = m.interfaces[f->iface];
  attributes->VendorID = i.vendorId;
  attributes->ProductID = i.productId;
  attributes->VersionNumber = kVersionNumber;
  return true;
}

Handle SimulatedBus::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                 platform::SecurityAttributes* security, std::uint32_t disposition,
                                 std::uint32_t flags) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  OpenRecord record{path ? path : "",
                    access,
                    share,
                    disposition,
                    flags,
                    security != nullptr,
                    security ? *security : platform::SecurityAttributes{},
                    platform::kInvalidHandle};
  auto done = [&](Handle h) {
    record.result = h;
    m.opens.push_back(record);
    return h;
  };
  if (m.Faulted(Op::kCreateFile)) return done(platform::kInvalidHandle);
  m.Pump();
  if (!path) return done(Impl::Fail(platform::kErrorInvalidParameter, platform::kInvalidHandle));
  if (disposition != platform::kOpenExisting)
    return done(Impl::Fail(platform::kErrorAccessDenied, platform::kInvalidHandle));
  InterfaceId id = 0;
  for (; id < m.interfaces.size(); ++id)
    if (m.Present(m.interfaces[id]) && EqualsIgnoringCase(m.interfaces[id].path, path)) break;
  if (id == m.interfaces.size() || m.interfaces[id].vanish == Vanish::kBeforeOpen)
    return done(Impl::Fail(platform::kErrorFileNotFound, platform::kInvalidHandle));
  if (!m.interfaces[id].openable)
    return done(Impl::Fail(platform::kErrorAccessDenied, platform::kInvalidHandle));

  const bool wantsRead = access & platform::kGenericRead;
  const bool wantsWrite = access & platform::kGenericWrite;
  for (const auto& entry : m.objects) {
    const Impl::File* f = entry.second.file.get();
    if (!f || f->iface != id || m.Stale(*f)) continue;
    const bool conflict =
        (wantsRead && !(f->share & platform::kFileShareRead)) ||
        (wantsWrite && !(f->share & platform::kFileShareWrite)) ||
        ((f->access & platform::kGenericRead) && !(share & platform::kFileShareRead)) ||
        ((f->access & platform::kGenericWrite) && !(share & platform::kFileShareWrite));
    if (conflict)
      return done(Impl::Fail(platform::kErrorSharingViolation, platform::kInvalidHandle));
  }
  auto file = std::make_shared<Impl::File>();
  file->iface = id;
  file->access = access;
  file->share = share;
  file->overlapped = (flags & platform::kFileFlagOverlapped) != 0;
  file->generation = m.interfaces[id].generation;
  return done(m.NewHandle(Impl::Object{file, nullptr, nullptr}));
}

bool SimulatedBus::CloseHandle(Handle h) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kCloseHandle)) return false;
  // The pseudo handle of the current process: closing it does nothing.
  if (h == platform::kInvalidHandle) return true;
  auto it = m.objects.find(h);
  if (it == m.objects.end() || it->second.set)
    return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (Impl::File* f = it->second.file.get()) {
    const std::optional<ReaderId> r = m.ReaderOf(*f);
    const std::uint32_t delay = r ? m.readers[*r].closeCancelDelay : 0;
    if (delay == 0) m.CompleteAll(*f, kStatusCancelled);
    const std::uint64_t at = clock_.NowMs() + delay;
    for (const Impl::PendingRead& p : f->pending) {
      const auto pos =
          std::upper_bound(m.orphans.begin(), m.orphans.end(), at,
                           [](std::uint64_t t, const Impl::Orphan& o) { return t < o.at; });
      m.orphans.insert(pos, {at, p});
    }
    f->pending.clear();
  }
  m.objects.erase(it);
  return true;
}

Handle SimulatedBus::CreateEventA(platform::SecurityAttributes* security, bool manualReset,
                                  bool initialState, const char* name) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  EventRecord record{security != nullptr,
                     security ? *security : platform::SecurityAttributes{},
                     manualReset,
                     initialState,
                     name != nullptr,
                     name ? name : "",
                     0};
  auto done = [&](Handle h) {
    record.result = h;
    m.eventCreations.push_back(record);
    return h;
  };
  if (m.Faulted(Op::kCreateEvent)) return done(0);
  if (name) {
    auto found = m.eventNames.find(name);
    if (found != m.eventNames.end()) {
      if (auto existing = found->second.lock()) {
        const Handle h = m.NewHandle(Impl::Object{nullptr, existing, nullptr});
        return done(Impl::Fail(platform::kErrorAlreadyExists, h));
      }
    }
  }
  auto event = std::make_shared<Impl::Event>(Impl::Event{manualReset, initialState});
  if (name) m.eventNames[name] = event;
  t_lastError = platform::kErrorSuccess;
  return done(m.NewHandle(Impl::Object{nullptr, event, nullptr}));
}

bool SimulatedBus::ResetEvent(Handle event) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kResetEvent)) return false;
  auto e = m.EventOf(event);
  if (!e) return Impl::Fail(platform::kErrorInvalidHandle, false);
  e->signalled = false;
  return true;
}

bool SimulatedBus::ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                            Overlapped* overlapped) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (read) *read = 0;
  if (m.Faulted(Op::kReadFile)) return false;
  m.Pump();
  Impl::File* f = m.FileOf(file);
  if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!(f->access & platform::kGenericRead)) return Impl::Fail(platform::kErrorAccessDenied, false);
  if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
  const Impl::Interface& i = m.interfaces[f->iface];
  if (i.number == 1) return Impl::Fail(platform::kErrorInvalidFunction, false);  // no input reports
  if (!buffer || size < kInputReportSize)
    return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
  if (f->overlapped && !overlapped) return Impl::Fail(platform::kErrorInvalidParameter, false);

  std::shared_ptr<Impl::Event> event;
  if (overlapped && overlapped->hEvent) {
    event = m.EventOf(overlapped->hEvent);
    if (!event) return Impl::Fail(platform::kErrorInvalidHandle, false);
    event->signalled = false;
  }
  if (i.reader) {
    Impl::Reader& r = m.readers[*i.reader];
    if (r.babbling && r.babbleInterval == 0) m.Arrive(*i.reader, r.babble);
  }
  Overlapped local{};
  Overlapped* ov = overlapped ? overlapped : &local;
  f->pending.push_back({ov, static_cast<std::uint8_t*>(buffer), size, event});
  ov->Internal = kStatusPending;
  ov->InternalHigh = 0;
  m.Service(*f);
  if (ov->Internal == kStatusPending && !f->overlapped) {
    // A synchronous read blocks until a report comes; the file stays alive
    // even if another thread closes its handle meanwhile.
    const std::shared_ptr<Impl::File> self = m.objects.at(file).file;
    m.WaitFor([ov] { return ov->Internal != kStatusPending; }, std::nullopt, lock);
    if (ov->Internal == kStatusPending) {
      auto& q = self->pending;
      q.erase(std::remove_if(q.begin(), q.end(),
                             [ov](const Impl::PendingRead& p) { return p.ov == ov; }),
              q.end());
      return Impl::Fail(platform::kErrorIoIncomplete, false);
    }
  }
  if (ov->Internal == kStatusPending) return Impl::Fail(platform::kErrorIoPending, false);
  if (read) *read = static_cast<std::uint32_t>(ov->InternalHigh);
  if (ov->Internal != kStatusSuccess)
    return Impl::Fail(platform::ErrorFromStatus(ov->Internal), false);
  return true;
}

bool SimulatedBus::WriteFile(Handle file, const void* buffer, std::uint32_t size,
                             std::uint32_t* written, Overlapped* overlapped) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (written) *written = 0;
  if (m.Faulted(Op::kWriteFile)) return false;
  m.Pump();
  Impl::File* f = m.FileOf(file);
  if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!(f->access & platform::kGenericWrite))
    return Impl::Fail(platform::kErrorAccessDenied, false);
  if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
  const Impl::Interface& i = m.interfaces[f->iface];
  if (i.number == 0)
    return Impl::Fail(platform::kErrorInvalidFunction, false);  // no output reports
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (i.reader) {
    if (!bytes || size != kOutputReportSize || bytes[0] != kOutputReportId)
      return Impl::Fail(platform::kErrorInvalidParameter, false);
    Impl::Reader& r = m.readers[*i.reader];
    const std::uint64_t now = clock_.NowMs();
    r.outputs.push_back({now, Bytes(bytes, bytes + size)});
    m.ScheduleAll(*i.reader, r.model.OnOutputReport(bytes, size, now), now);
  }
  if (written) *written = size;
  if (overlapped) {
    overlapped->Internal = kStatusSuccess;
    overlapped->InternalHigh = size;
    if (overlapped->hEvent) Impl::Signal(m.EventOf(overlapped->hEvent));
  }
  return true;
}

std::uint32_t SimulatedBus::WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kWaitForSingleObject)) return platform::kWaitFailed;
  auto e = m.EventOf(object);
  if (!e) return Impl::Fail(platform::kErrorInvalidHandle, platform::kWaitFailed);
  std::optional<std::uint64_t> deadline;
  if (milliseconds != platform::kInfinite) deadline = clock_.NowMs() + milliseconds;
  if (!m.WaitFor([&e] { return e->signalled; }, deadline, lock))
    return deadline ? platform::kWaitTimeout : platform::kWaitFailed;
  if (!e->manual) e->signalled = false;
  return platform::kWaitObject0;
}

bool SimulatedBus::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                       std::uint32_t* transferred, bool wait) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kGetOverlappedResult)) return false;
  m.Pump();
  Impl::File* f = m.FileOf(file);
  if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
  if (!overlapped) return Impl::Fail(platform::kErrorInvalidParameter, false);
  if (overlapped->Internal == kStatusPending) {
    if (!wait) return Impl::Fail(platform::kErrorIoIncomplete, false);
    if (!m.HasPending(*f, overlapped)) {
      // Nothing will ever complete this record: the system would hang here.
      ++m.endlessWaits;
      return Impl::Fail(platform::kErrorIoIncomplete, false);
    }
    auto done = [overlapped] { return overlapped->Internal != kStatusPending; };
    if (!m.WaitFor(done, std::nullopt, lock))
      return Impl::Fail(platform::kErrorIoIncomplete, false);
  }
  if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
  if (overlapped->Internal != kStatusSuccess)
    return Impl::Fail(platform::ErrorFromStatus(overlapped->Internal), false);
  return true;
}

bool SimulatedBus::CancelIo(Handle file) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kCancelIo)) return false;
  m.Pump();
  Impl::File* f = m.FileOf(file);
  if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
  // A report armed for this moment arrives before the cancel takes effect.
  const std::optional<ReaderId> r = m.ReaderOf(*f);
  if (r && !f->pending.empty() && m.readers[*r].onCancel) {
    const Bytes late = std::move(*m.readers[*r].onCancel);
    m.readers[*r].onCancel.reset();
    m.Arrive(*r, late);
  }
  m.CompleteAll(*f, kStatusCancelled);
  return true;
}

std::uint32_t SimulatedBus::FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                           std::uint32_t size) {
  auto lock = impl_->Lock();
  Impl& m = *impl_;
  if (m.Faulted(Op::kFormatMessage)) return 0;
  std::uint32_t error = 0;
  const std::uint32_t n = platform::FormatSystemMessage(flags, code, buffer, size, &error);
  return n ? n : Impl::Fail(error, 0u);
}

}  // namespace sim
