#include "platform/linux/hidraw_platform.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/time_types.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/share_mode.h"
#include "platform/system_messages.h"

namespace platform {

namespace {

thread_local std::uint32_t t_lastError = 0;

constexpr std::uint32_t kInterfaceActive = 1;

std::uint32_t ErrorFromOpenErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBUSY:
      return kErrorSharingViolation;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    default:
      return kErrorGenFailure;
  }
}

// hidraw answers EIO to a read and ENODEV to a write once its device is gone.
std::uint32_t ErrorFromIoErrno(int e) {
  switch (e) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case EPIPE:
      return kErrorDeviceNotConnected;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
    case EFAULT:
      return kErrorInvalidParameter;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The device the descriptor was opened on has gone. The kernel answers this
// from the descriptor's own device, where the IDs query and sysfs answer for
// whatever device has the node's number now.
bool PollsAsGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
}

// The wait's poll is the raw ppoll system call, as the kernel writes the
// time left back into its argument when a signal cuts the wait short (the
// library's wrapper hides that). That leaves out the time the signal's
// handler then runs, so an interrupted wait measures what is left on the
// clock instead (see TimeLeftAfterInterruption).
#ifdef SYS_ppoll_time64
constexpr long kPpoll = SYS_ppoll_time64;  // 32-bit: the 64-bit time layout
#else
constexpr long kPpoll = SYS_ppoll;
#endif

// A wait of ms milliseconds as a poll takes it; nullptr: no limit.
timespec* WaitLimit(std::uint32_t ms, timespec* storage) {
  if (ms == kInfinite) return nullptr;
  storage->tv_sec = static_cast<time_t>(ms / 1000);
  storage->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return storage;
}

// What is left of a wait, in whole milliseconds rounded up: never early.
std::uint32_t MsLeft(const timespec& left) {
  const std::uint64_t ms = static_cast<std::uint64_t>(left.tv_sec) * 1000 +
                           (static_cast<std::uint64_t>(left.tv_nsec) + 999999) / 1000000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kInfinite - 1));
}

bool Elapsed(const timespec* left) { return left && left->tv_sec == 0 && left->tv_nsec == 0; }

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t Ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

// Not below zero: a wait that is over has nothing left.
timespec FromNs(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// A read's completion record is asked for without the file's lock, and may be
// on another thread than the one that completes the read: its state is
// stored last and read first, so that the count stored before it holds.
void SetStatus(Overlapped* overlapped, std::uintptr_t status) {
  __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
}
std::uintptr_t StatusOf(const Overlapped* overlapped) {
  return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

}  // namespace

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

  void Set() {
    std::lock_guard<std::mutex> lock(m);
    signalled = true;
    if (waiters) cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m);
    signalled = false;
  }
  // Takes the signal if there is one (an auto-reset event gives it up).
  bool TryTake() {
    std::lock_guard<std::mutex> lock(m);
    return TakeLocked();
  }
  bool TakeFor(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(m);
    auto ready = [this] { return signalled; };
    ++waiters;
    if (ms == kInfinite)
      cv.wait(lock, ready);
    else
      cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
    --waiters;
    return TakeLocked();
  }

  std::mutex m;
  std::condition_variable cv;
  int waiters = 0;  // in TakeFor: a completion that nobody waits for notifies no one
  const bool manualReset;
  bool signalled;
  std::string name;
  // The file whose pending read signals this event when it completes.
  std::weak_ptr<File> source;

 private:
  bool TakeLocked() {
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  }
};

struct HidrawPlatform::File final : Object {
  static constexpr Kind kKind = Kind::kFile;
  File() : Object(kKind) {}
  ~File() override {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  struct Pending {
    bool active = false;
    void* buffer = nullptr;
    std::uint32_t size = 0;
    Overlapped* overlapped = nullptr;
    std::shared_ptr<Event> event;
  };

  // Ends the pending read; the caller holds m. byWaiter: one of the read's
  // waiters ends it.
  void FinishLocked(std::uintptr_t status, std::uint32_t count, bool byWaiter) {
    delivered = status == kStatusSuccess && count > 0;
    if (status == kStatusDeviceNotConnected) gone = true;
    pending.overlapped->InternalHigh = count;
    SetStatus(pending.overlapped, status);
    pending.active = false;
    if (pending.event) pending.event->Set();
    pending.event.reset();
    const int others = polling - (byWaiter ? 1 : 0);
    ended += polling;
    polling = 0;
    if (others > 0) WakeWaitersLocked();
  }

  // A read that ends while other threads than the one ending it (a cancel, a
  // close, another waiter) poll for it wakes them. Only then: a read that its
  // only waiter completes wakes no one, and costs no system call more. The
  // wake stays readable until every waiter of an ended read has left, so
  // that one that has yet to reach its poll, while the next read already
  // waits, still sees it.
  void WakeWaitersLocked() {
    waking.notify_all();
    if (woken) return;
    const std::uint64_t one = 1;
    woken = ::write(wake, &one, sizeof(one)) == sizeof(one);
  }
  // A waiter leaves the wait of the read numbered `read`.
  void LeaveLocked(std::uint64_t read) {
    if (pending.active && serial == read) {
      --polling;
      return;
    }
    if (--ended > 0 || !woken) return;
    std::uint64_t count = 0;
    woken = ::read(wake, &count, sizeof(count)) < 0 && errno != EAGAIN;
    waking.notify_all();
  }
  // Before a read starts: the waking descriptor, made once per file. False
  // when the system has none to give (no descriptor left).
  bool PrepareWakeLocked() {
    if (wake >= 0) return true;
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake >= 0 && wake <= STDERR_FILENO) {
      const int high = ::fcntl(wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(wake);
      wake = high;
    }
    return wake >= 0;
  }

  // Reads one input report in the system's layout: the report ID first, or
  // 0 in front of an unnumbered report, which hidraw hands over without it.
  // A short report is handed over at the interface's input report length,
  // the rest zeros, as the system hands over every report. Returns the bytes
  // stored, or -1 with errno set. The caller has seen that the device is
  // still there: once it has gone nothing more is read, not even what it sent
  // before (hidraw would still hand that over), as the system fails every
  // read on a removed device.
  ssize_t ReadReport(void* buffer) const {
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t lead = layout.input.numbered ? 0 : 1;
    const std::size_t length = layout.input.byteLength;
    ssize_t n;
    do {
      n = ::read(fd, out + lead, length - lead);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    if (lead) out[0] = 0;
    std::memset(out + lead + n, 0, length - lead - static_cast<std::size_t>(n));
    return static_cast<ssize_t>(length);
  }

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

namespace {

// Handles this thread has resolved, valid while no handle of any platform
// has been closed since (handle values are not reused while a platform
// lives). The calls of one read resolve the same few handles again and
// again; a look here takes no lock. The objects are held weakly, so a handle
// closed on another thread still ends its object.
struct ResolvedHandle {
  const void* owner = nullptr;
  Handle handle = 0;
  int kind = -1;
  std::weak_ptr<void> object;
};
struct HandleCache {
  std::uint64_t epoch = 0;
  std::array<ResolvedHandle, 4> slots;
  std::size_t next = 0;
};
thread_local HandleCache t_resolved;
std::atomic<std::uint64_t> g_closeEpoch{1};

}  // namespace

HidrawPlatform::HidrawPlatform(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

// Another platform may be built where this one was, handing out the same
// handle values.
HidrawPlatform::~HidrawPlatform() { g_closeEpoch.fetch_add(1); }

std::uint32_t HidrawPlatform::GetLastError() { return t_lastError; }

void HidrawPlatform::SetLastError(std::uint32_t code) { t_lastError = code; }

bool HidrawPlatform::Fail(std::uint32_t error) {
  t_lastError = error;
  return false;
}

Handle HidrawPlatform::Insert(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle h = nextHandle_;
  nextHandle_ += 4;
  handles_.emplace(h, std::move(object));
  return h;
}

// The calls on a report's road are marked hot, which keeps them together on
// few code pages: a page first touched after the thread wakes costs a TLB
// refill, and on an emulated machine that is more than the calls' own work.
[[gnu::hot]] std::shared_ptr<HidrawPlatform::Object> HidrawPlatform::Resolve(Handle h) {
  HandleCache& cache = t_resolved;
  if (cache.epoch == g_closeEpoch.load(std::memory_order_acquire)) {
    for (const ResolvedHandle& slot : cache.slots)
      if (slot.owner == this && slot.handle == h)
        if (auto object = slot.object.lock()) return std::static_pointer_cast<Object>(object);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return nullptr;
  // Closes move the epoch under the same lock, so what is stored now holds.
  const std::uint64_t epoch = g_closeEpoch.load(std::memory_order_relaxed);
  if (cache.epoch != epoch) {
    cache = HandleCache{};
    cache.epoch = epoch;
  }
  ResolvedHandle& slot = cache.slots[cache.next++ % cache.slots.size()];
  slot.owner = this;
  slot.handle = h;
  slot.kind = static_cast<int>(it->second->kind);
  slot.object = it->second;
  return it->second;
}

template <typename T>
std::shared_ptr<T> HidrawPlatform::Find(Handle h) {
  auto object = Resolve(h);
  return object && object->kind == T::kKind ? std::static_pointer_cast<T>(std::move(object))
                                            : nullptr;
}

template <typename T>
bool HidrawPlatform::Holds(Handle h) {
  const HandleCache& cache = t_resolved;
  if (cache.epoch == g_closeEpoch.load(std::memory_order_acquire))
    for (const ResolvedHandle& slot : cache.slots)
      if (slot.owner == this && slot.handle == h) return slot.kind == static_cast<int>(T::kKind);
  return Find<T>(h) != nullptr;
}

std::shared_ptr<HidrawPlatform::Event> HidrawPlatform::FindEventOf(const Overlapped* overlapped) {
  if (!overlapped || overlapped->hEvent == 0) return nullptr;
  return Find<Event>(overlapped->hEvent);
}

std::size_t HidrawPlatform::OpenHandleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

void HidrawPlatform::HidD_GetHidGuid(Guid* guid) { *guid = kHidInterfaceClass; }

Handle HidrawPlatform::SetupDiGetClassDevsA(const Guid* guid, std::uint32_t) {
  if (!guid) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  auto set = std::make_shared<DeviceSet>();
  // A list cut short by the descriptor limit would pass for one without the
  // devices it left out.
  const hidraw::DescriptorShortage shortage;
  if (*guid == kHidInterfaceClass)
    for (const auto& info : hidraw::ListInterfaces(sysfsRoot_)) {
      set->paths.push_back(hidraw::DevicePath(info));
      set->devices.push_back(hidraw::DeviceIdentity(info));
    }
  if (shortage.Seen()) {
    Fail(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  return Insert(std::move(set));
}

bool HidrawPlatform::SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                                 DeviceInterfaceData* data) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || !guid) return Fail(kErrorInvalidParameter);
  if (data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (!(*guid == kHidInterfaceClass) || index >= s->paths.size()) return Fail(kErrorNoMoreItems);
  data->InterfaceClassGuid = kHidInterfaceClass;
  data->Flags = kInterfaceActive;
  data->Reserved = index + 1;
  return true;
}

bool HidrawPlatform::SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data,
                                                      std::uint8_t* detail,
                                                      std::uint32_t detailSize,
                                                      std::uint32_t* requiredSize) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (data->Reserved == 0 || data->Reserved > s->paths.size()) return Fail(kErrorInvalidParameter);
  const std::string& path = s->paths[data->Reserved - 1];
  const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (!detail) return Fail(detailSize == 0 ? kErrorInsufficientBuffer : kErrorInvalidUserBuffer);
  std::uint32_t cbSize = 0;
  std::memcpy(&cbSize, detail, sizeof(cbSize));
  if (cbSize != kDetailRecordSize) return Fail(kErrorInvalidUserBuffer);
  if (detailSize < needed) return Fail(kErrorInsufficientBuffer);
  std::memcpy(detail + kDetailPathOffset, path.c_str(), path.size() + 1);
  return true;
}

bool HidrawPlatform::GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || !id || data->cbSize != sizeof(DeviceInterfaceData))
    return Fail(kErrorInvalidUserBuffer);
  if (data->Reserved == 0 || data->Reserved > s->devices.size())
    return Fail(kErrorInvalidParameter);
  *id = s->devices[data->Reserved - 1];
  return true;
}

bool HidrawPlatform::SetupDiDestroyDeviceInfoList(Handle set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(set);
  if (it == handles_.end() || it->second->kind != Object::Kind::kDeviceSet)
    return Fail(kErrorInvalidHandle);
  handles_.erase(it);
  g_closeEpoch.fetch_add(1, std::memory_order_release);
  return true;
}

bool HidrawPlatform::QueryDeviceIds(int fd, DeviceIds* ids) {
  hidraw_devinfo info{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return false;
  ids->vendorId = static_cast<std::uint16_t>(info.vendor);
  ids->productId = static_cast<std::uint16_t>(info.product);
  return true;
}

bool HidrawPlatform::QueryReportDescriptor(int fd, std::vector<std::uint8_t>* descriptor) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return false;
  hidraw_report_descriptor d{};
  d.size = static_cast<std::uint32_t>(size);
  if (size < 0 || d.size > sizeof(d.value) || ::ioctl(fd, HIDIOCGRDESC, &d) != 0) return false;
  descriptor->assign(d.value, d.value + d.size);
  return true;
}

bool HidrawPlatform::DeviceGone(int fd) { return PollsAsGone(fd); }

// As hidapi takes a poll's answer: failed, hung up or not open.
bool HidrawPlatform::PolledAsGone(int, short revents) {
  return revents & (POLLERR | POLLHUP | POLLNVAL);
}

bool HidrawPlatform::StillListedAs(int fd, const hidraw::NodeFacts& facts,
                                   const std::string& path) {
  if (Lower(hidraw::DevicePath(facts.info)) != Lower(path)) return false;
  // The descriptor is on the node sysfs describes under that name.
  struct stat st {};
  if (!facts.deviceNumber.empty() &&
      (::fstat(fd, &st) != 0 || facts.deviceNumber != std::to_string(major(st.st_rdev)) + ":" +
                                                          std::to_string(minor(st.st_rdev))))
    return false;
  // The IDs and sysfs describe the device that has the node's number now;
  // while the descriptor's own device is still there, that is the one.
  DeviceIds ids;
  return QueryDeviceIds(fd, &ids) && ids.vendorId == facts.info.vendorId &&
         ids.productId == facts.info.productId && !DeviceGone(fd);
}

bool HidrawPlatform::HidD_GetAttributes(Handle device, HidAttributes* attributes) {
  auto f = Find<File>(device);
  if (!f) return Fail(kErrorInvalidHandle);
  if (!attributes) return Fail(kErrorInvalidParameter);
  DeviceIds ids;
  errno = 0;
  if (f->fd < 0) {
    // A handle without access: what sysfs told at the open, while it lists
    // the same node.
    if (!hidraw::NodeStillListed(sysfsRoot_, f->facts)) return Fail(kErrorDeviceNotConnected);
    ids.vendorId = f->facts.info.vendorId;
    ids.productId = f->facts.info.productId;
  } else {
    if (DeviceGone(f->fd)) return Fail(kErrorDeviceNotConnected);
    if (!QueryDeviceIds(f->fd, &ids)) return Fail(ErrorFromIoErrno(errno));
  }
  attributes->Size = sizeof(HidAttributes);
  attributes->VendorID = ids.vendorId;
  attributes->ProductID = ids.productId;
  attributes->VersionNumber = f->facts.info.version;
  return true;
}

Handle HidrawPlatform::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                   SecurityAttributes*, std::uint32_t disposition,
                                   std::uint32_t flags) {
  if (!path || disposition != kOpenExisting) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  const auto node = hidraw::NodeFromDevicePath(path);
  if (!node) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  auto file = std::make_shared<File>();
  file->node = *node;
  file->reads = access & kGenericRead;
  file->writes = access & kGenericWrite;
  if (!file->reads && !file->writes) return OpenWithoutAccess(std::move(file), path);
  if (const std::uint32_t error = OpenNode(*file, path, share, true)) {
    Fail(error);
    return kInvalidHandle;
  }
  file->overlapped = flags & kFileFlagOverlapped;
  return Insert(std::move(file));
}

std::uint32_t HidrawPlatform::OpenNode(File& file, const char* path, std::uint32_t share,
                                       bool takePart) {
  // Never inherited, whatever the security record asks: a Windows handle
  // reaches a child only when its parent opts in at process creation, while
  // here every program it starts would inherit the node and its lock.
  const int mode = (file.writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  file.fd = hidraw::OpenDescriptor(devRoot_ + "/" + file.node, mode);
  if (file.fd < 0) return ErrorFromOpenErrno(errno);
  // A node number is reused by the next device the kernel sees, so a path
  // listed before an unplug may name another device now: it must still be
  // the same interface of the same device. Read after the open, so that
  // they describe the device the descriptor is on.
  const hidraw::DescriptorShortage shortage;
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, file.node);
  if (!facts || !StillListedAs(file.fd, *facts, path))
    return shortage.Seen() ? kErrorTooManyOpenFiles : kErrorFileNotFound;
  file.facts = std::move(*facts);
  // The layout of the device's reports decides what a read hands over; a
  // device whose descriptor cannot be read is one the system cannot use.
  std::vector<std::uint8_t> descriptor;
  std::optional<hidraw::ReportLayout> layout;
  if (QueryReportDescriptor(file.fd, &descriptor))
    layout = hidraw::ParseReportDescriptor(descriptor.data(), descriptor.size());
  if (!layout) return kErrorGenFailure;
  file.layout = *layout;
  return takePart ? hidraw::TakeShare(file.fd, file.reads, file.writes, share)
                  : hidraw::CheckShare(file.fd, file.reads, file.writes, share);
}

std::uint32_t HidrawPlatform::CheckOpen(const char* path, std::uint32_t access,
                                        std::uint32_t share) {
  const auto node = path ? hidraw::NodeFromDevicePath(path) : std::nullopt;
  if (!node) return kErrorFileNotFound;
  File file;
  file.node = *node;
  file.reads = access & kGenericRead;
  file.writes = access & kGenericWrite;
  if (!file.reads && !file.writes) return kErrorInvalidParameter;
  return OpenNode(file, path, share, false);
}

// A handle that asks for neither reading nor writing only asks the device's
// attributes, which sysfs has: the node is not opened (an open of a hidraw
// node waits for the device), and, as on Windows, such a handle takes no part
// in sharing.
Handle HidrawPlatform::OpenWithoutAccess(std::shared_ptr<File> file, const char* path) {
  const hidraw::DescriptorShortage shortage;
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, file->node);
  if (!facts || Lower(hidraw::DevicePath(facts->info)) != Lower(path)) {
    Fail(shortage.Seen() ? kErrorTooManyOpenFiles : kErrorFileNotFound);
    return kInvalidHandle;
  }
  if (::access((devRoot_ + "/" + file->node).c_str(), F_OK) != 0) {
    Fail(ErrorFromOpenErrno(errno));
    return kInvalidHandle;
  }
  file->facts = std::move(*facts);
  return Insert(std::move(file));
}

bool HidrawPlatform::CloseHandle(Handle h) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kErrorInvalidHandle);
    object = std::move(it->second);
    handles_.erase(it);
    g_closeEpoch.fetch_add(1, std::memory_order_release);
    if (object->kind == Object::Kind::kEvent) {
      const std::string& name = static_cast<Event&>(*object).name;
      auto named = name.empty() ? namedEvents_.end() : namedEvents_.find(name);
      if (named != namedEvents_.end() && named->second.use_count() <= 1) namedEvents_.erase(named);
    }
  }
  if (object->kind == Object::Kind::kFile) {
    auto& file = static_cast<File&>(*object);
    std::lock_guard<std::mutex> lock(file.m);
    if (file.pending.active) file.FinishLocked(kStatusCancelled, 0, false);
  }
  return true;
}

Handle HidrawPlatform::CreateEventA(SecurityAttributes*, bool manualReset, bool initialState,
                                    const char* name) {
  std::shared_ptr<Event> event;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name && *name) {
      auto& slot = namedEvents_[name];
      event = slot.lock();
      existed = event != nullptr;
      if (!event) {
        event = std::make_shared<Event>(manualReset, initialState);
        event->name = name;
        slot = event;
      }
    }
  }
  if (!event) event = std::make_shared<Event>(manualReset, initialState);
  const Handle h = Insert(event);
  SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

[[gnu::hot]] bool HidrawPlatform::ResetEvent(Handle h) {
  auto event = Find<Event>(h);
  if (!event) return Fail(kErrorInvalidHandle);
  event->Reset();
  return true;
}

int HidrawPlatform::PollForInput(pollfd* fds, int count, timespec* left) {
  __kernel_timespec k{};
  if (left) {
    k.tv_sec = left->tv_sec;
    k.tv_nsec = left->tv_nsec;
  }
  const long r = ::syscall(kPpoll, fds, count, left ? &k : nullptr, nullptr, 0);
  if (left) {
    left->tv_sec = static_cast<time_t>(k.tv_sec);
    left->tv_nsec = static_cast<long>(k.tv_nsec);
  }
  return static_cast<int>(r);
}

void HidrawPlatform::ReadClock(timespec* now) { ::clock_gettime(CLOCK_MONOTONIC, now); }

// The kernel's time left leaves out the handlers a signal ran, so the first
// interruption fixes the deadline by the clock, from what the kernel left,
// and every later one measures against it: a wait ends late by no more than
// the first handler's run, and one that runs as its time runs out.
bool HidrawPlatform::TimeLeftAfterInterruption(timespec* left, std::int64_t* deadlineNs) {
  timespec now{};
  ReadClock(&now);
  if (*deadlineNs < 0)
    *deadlineNs = Ns(now) + Ns(*left);
  else
    *left = FromNs(*deadlineNs - Ns(now));
  return !Elapsed(left);
}

// One poll and, once it shows input, one read per report: the poll's events
// also tell that the device has gone. The same poll watches the file's
// waking descriptor, which a read's end on another thread signals. Each
// read has its number, so that a waiter whose read has ended (and another
// begun) knows it is no longer its read. `read` is the number the caller
// saw when it found the read pending: one cancelled and replaced since is
// over for it, whatever the next read does.
[[gnu::hot]] bool HidrawPlatform::CompletePendingRead(File& file, timespec* left,
                                                      std::uint64_t read) {
  int fd, wake;
  {
    std::lock_guard<std::mutex> lock(file.m);
    if (!file.pending.active || file.serial != read) return true;
    fd = file.fd;
    wake = file.wake;
    ++file.polling;
  }
  std::int64_t deadlineNs = -1;  // fixed at the first interruption
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    pollfd& p = fds[0];
    const int r = PollForInput(fds, 2, left);
    const int pollError = r < 0 ? errno : 0;
    if (pollError == EINTR && (!left || TimeLeftAfterInterruption(left, &deadlineNs))) continue;
    std::unique_lock<std::mutex> lock(file.m);
    const bool ended = !file.pending.active || file.serial != read;
    if (ended || r <= 0) {
      file.LeaveLocked(read);
      // A poll that failed otherwise (no memory, too few descriptors allowed)
      // ends the read with that error: polling again would only spin.
      if (!ended && pollError != 0 && pollError != EINTR)
        file.FinishLocked(StatusFromError(ErrorFromIoErrno(pollError)), 0, false);
      return ended || (pollError != 0 && pollError != EINTR);
    }
    if (PolledAsGone(fd, p.revents)) {
      file.FinishLocked(kStatusDeviceNotConnected, 0, true);
      file.LeaveLocked(read);
      return true;
    }
    if (!(p.revents & POLLIN)) {
      // Only the wake of a read that ended before this one, which its
      // waiters have yet to see: polling again would find it at once. So
      // this waiter waits for them to leave, within its own time.
      const auto over = [&] { return !file.woken || !file.pending.active || file.serial != read; };
      if (!left) {
        file.waking.wait(lock, over);
      } else if (TimeLeftAfterInterruption(left, &deadlineNs)) {
        file.waking.wait_for(lock, std::chrono::nanoseconds(Ns(*left)), over);
      }
      lock.unlock();
      if (left && !TimeLeftAfterInterruption(left, &deadlineNs)) {
        lock.lock();
        file.LeaveLocked(read);
        return !file.pending.active || file.serial != read;
      }
      continue;
    }
    const ssize_t n = file.ReadReport(file.pending.buffer);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
      file.FinishLocked(n >= 0 ? kStatusSuccess : StatusFromError(ErrorFromIoErrno(errno)),
                        n >= 0 ? static_cast<std::uint32_t>(n) : 0, true);
      file.LeaveLocked(read);
      return true;
    }
    if (Elapsed(left)) {
      file.LeaveLocked(read);
      return false;
    }
  }
}

// Starts a read, which completes at once only when a look at the node shows a
// report already queued. A read that follows one that completed with a
// report skips the look and is pending at once, as the system may leave any
// overlapped read: while reports stream, the wait's poll is then the only one
// per report (a look costs a system call and finds nothing queued in the
// usual case).
[[gnu::hot]] bool HidrawPlatform::ReadFile(Handle h, void* buffer, std::uint32_t size,
                                           std::uint32_t* read, Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (read) *read = 0;
  if (!file->reads) return Fail(kErrorAccessDenied);
  if (file->layout.input.byteLength == 0) return Fail(kErrorInvalidFunction);  // no input reports
  if (size < file->layout.input.byteLength) return Fail(kErrorInvalidUserBuffer);
  auto event = FindEventOf(overlapped);
  std::unique_lock<std::mutex> lock(file->m);
  if (file->pending.active) return Fail(kErrorInvalidParameter);  // one read at a time
  // A read that no cancel could wake is not started: the system refuses
  // a request it has no resources for.
  if (!file->PrepareWakeLocked()) return Fail(kErrorNoSystemResources);

  ssize_t n = -1;
  int error = EAGAIN;
  if (file->gone) {
    error = ENODEV;
  } else if (!file->overlapped || !file->delivered) {
    pollfd p{file->fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r > 0 && PolledAsGone(file->fd, p.revents)) {
      file->gone = true;
      error = ENODEV;
    } else if (r != 0) {
      n = file->ReadReport(buffer);
      error = n < 0 ? errno : 0;
    }
  }
  file->delivered = n > 0;

  if (n < 0 && error == EAGAIN) {
    // Nothing queued yet: the read waits in the kernel's queue.
    if (event) {
      event->Reset();
      std::lock_guard<std::mutex> eventLock(event->m);
      event->source = file;
    }
    file->pending = File::Pending{true, buffer, size, overlapped, std::move(event)};
    ++file->serial;
    if (overlapped) {
      overlapped->InternalHigh = 0;
      SetStatus(overlapped, kStatusPending);
    } else {
      // A synchronous handle waits here for the report.
      File::Pending& p = file->pending;
      Overlapped local{};
      p.overlapped = &local;
      const std::uint64_t mine = file->serial;
      lock.unlock();
      CompletePendingRead(*file, nullptr, mine);
      if (read) *read = static_cast<std::uint32_t>(local.InternalHigh);
      return local.Internal == kStatusSuccess ? true : Fail(ErrorFromStatus(local.Internal));
    }
    return Fail(kErrorIoPending);
  }
  if (n < 0) {
    const std::uint32_t code = ErrorFromIoErrno(error);
    if (code == kErrorDeviceNotConnected) file->gone = true;
    if (overlapped) SetStatus(overlapped, StatusFromError(code));
    return Fail(code);
  }
  if (read) *read = static_cast<std::uint32_t>(n);
  if (overlapped) {
    overlapped->InternalHigh = static_cast<std::uintptr_t>(n);
    SetStatus(overlapped, kStatusSuccess);
  }
  if (event) event->Set();
  return true;
}

bool HidrawPlatform::WriteFile(Handle h, const void* buffer, std::uint32_t size,
                               std::uint32_t* written, Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (written) *written = 0;
  if (!file->writes) return Fail(kErrorAccessDenied);
  // One whole output report, led by its ID, or by 0 when the device does not
  // number its output reports; hidraw takes it in that same layout.
  const hidraw::ReportKind& out = file->layout.output;
  if (out.byteLength == 0) return Fail(kErrorInvalidFunction);
  const std::uint8_t lead = *static_cast<const std::uint8_t*>(buffer);
  if (size != out.byteLength || (out.numbered ? !out.ids.test(lead) : lead != 0))
    return Fail(kErrorInvalidParameter);
  auto event = FindEventOf(overlapped);
  if (event) event->Reset();
  // hidraw returns from a write once the device has taken the report.
  ssize_t n;
  do {
    n = ::write(file->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  const std::uint32_t error = n < 0 ? ErrorFromIoErrno(errno) : kErrorSuccess;
  if (overlapped) {
    overlapped->InternalHigh = n < 0 ? 0 : static_cast<std::uintptr_t>(n);
    SetStatus(overlapped, StatusFromError(error));
  }
  if (event) event->Set();
  if (n < 0) return Fail(error);
  if (written) *written = static_cast<std::uint32_t>(n);
  return true;
}

[[gnu::hot]] std::uint32_t HidrawPlatform::WaitForSingleObject(Handle object,
                                                               std::uint32_t milliseconds) {
  auto event = Find<Event>(object);
  if (!event) {
    Fail(kErrorInvalidHandle);
    return kWaitFailed;
  }
  if (event->TryTake()) return kWaitObject0;
  std::shared_ptr<File> source;
  {
    std::lock_guard<std::mutex> lock(event->m);
    source = event->source.lock();
  }
  bool drives = false;
  std::uint64_t read = 0;
  if (source) {
    std::lock_guard<std::mutex> lock(source->m);
    drives = source->pending.active && source->pending.event == event;
    read = source->serial;
  }
  if (drives) {
    timespec storage{};
    timespec* left = WaitLimit(milliseconds, &storage);
    if (!CompletePendingRead(*source, left, read)) return kWaitTimeout;
    if (event->TryTake()) return kWaitObject0;
    // Another waiter took the completion's signal: this one waits on for
    // the rest, as on any event.
    return event->TakeFor(left ? MsLeft(*left) : kInfinite) ? kWaitObject0 : kWaitTimeout;
  }
  return event->TakeFor(milliseconds) ? kWaitObject0 : kWaitTimeout;
}

[[gnu::hot]] bool HidrawPlatform::GetOverlappedResult(Handle h, Overlapped* overlapped,
                                                      std::uint32_t* transferred, bool wait) {
  // A completed read needs only its handle checked, a pending one the file.
  if (overlapped && StatusOf(overlapped) != kStatusPending) {
    if (!Holds<File>(h)) return Fail(kErrorInvalidHandle);
  } else {
    auto file = Find<File>(h);
    if (!file) return Fail(kErrorInvalidHandle);
    if (!overlapped) return Fail(kErrorInvalidParameter);
    bool mine;
    std::uint64_t read;
    {
      std::lock_guard<std::mutex> lock(file->m);
      mine = file->pending.active && file->pending.overlapped == overlapped;
      read = file->serial;
    }
    // A query that does not wait looks at the queue once: the system
    // completes a read in the background as soon as a report is there.
    timespec none{};
    if (mine && !CompletePendingRead(*file, wait ? nullptr : &none, read))
      return Fail(kErrorIoIncomplete);
  }
  const std::uintptr_t status = StatusOf(overlapped);
  if (status == kStatusPending) return Fail(kErrorIoIncomplete);
  if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
  if (status == kStatusSuccess) return true;
  return Fail(ErrorFromStatus(status));
}

bool HidrawPlatform::CancelIo(Handle h) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(file->m);
  // The report a cancelled read would have taken stays queued for the next.
  if (file->pending.active) file->FinishLocked(kStatusCancelled, 0, false);
  return true;
}

std::uint32_t HidrawPlatform::FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                             std::uint32_t size) {
  std::uint32_t error = 0;
  const std::uint32_t n = FormatSystemMessage(flags, code, buffer, size, &error);
  if (!n) Fail(error);
  return n;
}

}  // namespace platform
