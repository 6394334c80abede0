#include "transport/modHidAPIs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/trace.h"

namespace modHidAPIs {

using platform::Handle;
using platform::HidPlatform;

namespace {

HidPlatform& Platform() { return platform::CurrentHidPlatform(); }

bool IsOpen(Handle h) { return h != 0 && h != platform::kInvalidHandle; }

// How long closing waits for a read that the close cancelled. Closing cancels
// asynchronously; a HID read's cancel normally completes at once.
constexpr std::uint32_t kClosedReadWaitMs = 500;

// The transport's one overlapped read: the receive buffer, where the read
// stands, and the steps ReadData and the close take on it. The overlapped
// record and its event are the state record's (mudtReadOverlapped, under the
// contract's name); the read works on them and on the read handle.
//
// The rule it keeps, here and nowhere else: a read that has not been seen to
// complete still belongs to the system, which may yet write into the
// overlapped record and the buffer. Neither is reused for another read nor
// freed until the read is seen complete, and a report that completes such a
// read is read, not dropped. A read that is never seen to complete keeps its
// record and buffer for the life of the process.
class OverlappedRead {
 public:
  enum class Stand {
    kNone,            // no read outstanding: the record and buffer are free
    kOnOpenHandle,    // its cancel failed; the next call waits for it and reads it
    kOnClosedHandle,  // its handle was closed under it; the cancel is the system's
    kKeptForGood,     // never seen to complete: record and buffer are kept for good
  };

  // How one pass ended. kData leaves count bytes in Buffer().
  enum class Outcome {
    kData,
    kNothing,       // the completion failed or brought no bytes, or the wait failed
    kTimedOut,      // nothing arrived within the wait
    kNotConnected,  // the read failed at once: the device is gone
    kFailedAtOnce,  // the read failed at once otherwise, or completed empty
  };
  struct Pass {
    Outcome outcome = Outcome::kNothing;
    std::uint32_t count = 0;
    bool adopted = false;  // the pass ended a read left outstanding by an earlier call
  };

  explicit OverlappedRead(TransportState& state) : s_(state) {}
  OverlappedRead(const OverlappedRead&) = delete;
  OverlappedRead& operator=(const OverlappedRead&) = delete;

  Stand stand() const { return stand_; }
  bool Free() const { return stand_ == Stand::kNone; }
  std::uint8_t* Buffer() { return receive_; }

  // Before a call's first pass: false when the read of a closed handle is
  // still not seen complete after up to ms, and the record cannot be read
  // through. Otherwise the buffer reads as zero for the call, except under a
  // read the last call left outstanding, into which the system may be writing.
  bool BeginCall(HidPlatform& p, std::uint32_t ms) {
    if (stand_ == Stand::kOnClosedHandle) {
      if (!EventSignalled(p, ms)) return false;
      stand_ = Stand::kNone;
    }
    adoptedPending_ = stand_ == Stand::kOnOpenHandle;
    if (!adoptedPending_) std::memset(receive_, 0, sizeof(receive_));
    return true;
  }

  // One pass: goes on waiting for a read left outstanding, or starts a read
  // and waits up to ms for it.
  [[gnu::hot]] Pass Next(HidPlatform& p, std::uint32_t ms) {
    Pass pass;
    pass.adopted = std::exchange(adoptedPending_, false);
    if (stand_ == Stand::kOnOpenHandle) {
      pass.outcome = Await(p, ms, &pass.count);
    } else {
      const bool ok = p.ReadFile(s_.mhReadHandle, receive_, kInputReportSize, &pass.count,
                                 &s_.mudtReadOverlapped);
      const std::uint32_t error = ok ? platform::kErrorSuccess : p.GetLastError();
      if (!ok && error == platform::kErrorIoPending)
        pass.outcome = Await(p, ms, &pass.count);
      else if (!ok && error == platform::kErrorDeviceNotConnected)
        pass.outcome = Outcome::kNotConnected;
      else
        pass.outcome = pass.count > 0 ? Outcome::kData : Outcome::kFailedAtOnce;
    }
    if (pass.outcome != Outcome::kData) pass.count = 0;
    if (pass.adopted && Free()) {
      // As if the buffer had been cleared when the call began; a read still
      // outstanding keeps it.
      const std::size_t n = std::min<std::size_t>(pass.count, kReceiveBufferSize);
      std::memset(receive_ + n, 0, sizeof(receive_) - n);
    }
    return pass;
  }

  // After a pass has been decoded: the event is reset only once the read is
  // seen complete, since the event is what says so.
  void EndPass(HidPlatform& p) {
    if (Free()) p.ResetEvent(s_.mudtReadOverlapped.hEvent);
  }

  // The read handle has just been closed: false when a read left on it is
  // still not seen complete after waiting up to kClosedReadWaitMs for the
  // system's cancel (a report it brings belonged to the closed connection).
  bool HandleClosed(HidPlatform& p) {
    if (stand_ != Stand::kOnOpenHandle) return true;
    stand_ = Stand::kOnClosedHandle;
    if (!EventSignalled(p, kClosedReadWaitMs)) return false;
    stand_ = Stand::kNone;
    return true;
  }

  // The read will not be waited for any more: the record and buffer it may
  // complete into are the system's for good.
  void GiveUp() {
    if (!Free()) stand_ = Stand::kKeptForGood;
  }

 private:
  // Whether the read event is signalled, waiting up to ms for it. While a
  // read is outstanding this tells whether it has completed: the event is
  // private to the record, the read reset it as it started, and nothing else
  // resets it while the read is outstanding.
  bool EventSignalled(HidPlatform& p, std::uint32_t ms) {
    return p.WaitForSingleObject(s_.mudtReadOverlapped.hEvent, ms) == platform::kWaitObject0;
  }

  // Waits for the outstanding read on the open read handle. A read whose wait
  // ended without completing is cancelled and then waited for: a report that
  // completed it just before the cancel took effect is kept (the pass then
  // delivered bytes). A read whose cancel failed stays outstanding, and the
  // next call goes on waiting for it, so its report is read then.
  [[gnu::hot]] Outcome Await(HidPlatform& p, std::uint32_t ms, std::uint32_t* count) {
    const Handle h = s_.mhReadHandle;
    platform::Overlapped* ov = &s_.mudtReadOverlapped;
    stand_ = Stand::kOnOpenHandle;
    const std::uint32_t wait = p.WaitForSingleObject(ov->hEvent, ms);
    if (wait == platform::kWaitObject0) {
      stand_ = Stand::kNone;
      return p.GetOverlappedResult(h, ov, count, true) && *count ? Outcome::kData
                                                                 : Outcome::kNothing;
    }
    std::uint32_t late = 0;
    bool got = false;
    if (p.CancelIo(h)) {
      got = p.GetOverlappedResult(h, ov, &late, true);
      if (got || p.GetLastError() != platform::kErrorIoIncomplete) stand_ = Stand::kNone;
    } else if (EventSignalled(p, 0)) {
      // Waiting after a failed cancel could block for ever: only a read the
      // event shows complete is looked at.
      stand_ = Stand::kNone;
      got = p.GetOverlappedResult(h, ov, &late, false);
    }
    if (got && late > 0) {
      *count = late;
      return Outcome::kData;
    }
    return wait == platform::kWaitTimeout ? Outcome::kTimedOut : Outcome::kNothing;
  }

  TransportState& s_;
  std::uint8_t receive_[kReceiveBufferSize] = {};
  Stand stand_ = Stand::kNone;
  bool adoptedPending_ = false;
};

}  // namespace

// The state record plus its read. The buffer lives as long as the record, so
// a read that could not be cancelled can never write into released memory.
struct ThreadRecord {
  TransportState state;
  OverlappedRead read{state};
};

namespace {

// Records whose read was never seen to complete. They stay allocated, and
// reachable, for the life of the process: the system may still complete
// into them.
void KeepForGood(ThreadRecord* r) {
  static std::mutex* const lock = new std::mutex();
  static std::vector<ThreadRecord*>* const kept = new std::vector<ThreadRecord*>();
  try {
    std::lock_guard<std::mutex> hold(*lock);
    kept->push_back(r);
  } catch (...) {
    // Not freed either way; only the list of them is short of one.
    platform::trace::Caught("KeepForGood", "the record is kept, unlisted");
  }
}

// Lets go of a record that is no longer the thread's: freed when its read is
// free, kept for good otherwise. The system keeps its own hold on an event
// that a read will signal, so the event is closed either way.
void LetGo(ThreadRecord* r) {
  const Handle event = r->state.mudtReadOverlapped.hEvent;
  if (IsOpen(event)) Platform().CloseHandle(event);
  r->read.GiveUp();
  if (r->read.Free())
    delete r;
  else
    KeepForGood(r);
}

// The thread's holder, whoever owns it, and the one the module made itself
// when it was used with none. Plain pointers: a thread-local object with a
// destructor would run at thread exit inside the loader's lock on Windows.
thread_local ThreadTransport* t_holder = nullptr;
thread_local ThreadTransport* t_ownHolder = nullptr;

ThreadTransport& Holder() {
  if (!t_holder) t_ownHolder = new ThreadTransport();
  return *t_holder;
}

ThreadRecord& Record() { return Holder().Record(); }

// Owns a handle for one pass or one write; the release function is the
// platform call that matches how the handle was obtained.
class ScopedHandle {
 public:
  using Release = bool (HidPlatform::*)(Handle);
  ScopedHandle(HidPlatform& p, Handle h, Release release = &HidPlatform::CloseHandle)
      : p_(p), h_(h), release_(release) {}
  ~ScopedHandle() {
    if (IsOpen(h_)) (p_.*release_)(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  Handle get() const { return h_; }

 private:
  HidPlatform& p_;
  Handle h_;
  Release release_;
};

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

bool ContainsIgnoringCase(const Text& text, const Text& marker) {
  auto it = std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                        [](wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); });
  return it != text.end();
}

bool EqualsIgnoringCase(const Text& a, const Text& b) {
  return a.size() == b.size() && ContainsIgnoringCase(a, b);
}

// Up to count characters from a 1-based position, fewer at the end of text.
Text Mid(const Text& text, std::int32_t position, std::int32_t count) {
  if (position < 1 || static_cast<std::size_t>(position) > text.size()) return Text();
  return text.substr(static_cast<std::size_t>(position - 1), static_cast<std::size_t>(count));
}

platform::SecurityAttributes InheritableSecurity() {
  platform::SecurityAttributes sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = -1;
  return sa;
}

// The device path of the current interface of a listing. No path is taken
// from an interface whose queries fail (it may have gone away meanwhile).
bool QueryInterfacePath(HidPlatform& p, Handle set, platform::DeviceInterfaceData* iface,
                        Text* path) {
  std::uint32_t needed = 0;
  p.SetupDiGetDeviceInterfaceDetailA(set, iface, nullptr, 0, &needed);
  if (p.GetLastError() != platform::kErrorInsufficientBuffer ||
      needed <= platform::kDetailPathOffset)
    return false;
  std::vector<std::uint8_t> detail(needed + 1, 0);
  const std::uint32_t size = platform::kDetailRecordSize;
  for (int i = 0; i < 4; ++i) detail[i] = static_cast<std::uint8_t>(size >> (8 * i));
  if (!p.SetupDiGetDeviceInterfaceDetailA(set, iface, detail.data(), needed, nullptr)) return false;
  const char* start = reinterpret_cast<const char*>(detail.data() + platform::kDetailPathOffset);
  *path = platform::AnsiToWide(std::string(start));
  return true;
}

// How each of the reader's interfaces is opened and kept: the read
// interface shared for reading and writing, overlapped; the write interface
// shared for reading only, so that no other open that writes gets it while
// it is held.
struct KeptOpen {
  std::uint32_t share;
  std::uint32_t flags;
};
constexpr KeptOpen kReadOpen{platform::kFileShareRead | platform::kFileShareWrite,
                             platform::kFileFlagOverlapped | platform::kFileAttributeSystem};
constexpr KeptOpen kWriteOpen{platform::kFileShareRead, platform::kFileAttributeSystem};

Handle OpenInterface(HidPlatform& p, TransportState& s, const Text& path, const KeptOpen& how) {
  const std::string narrow = platform::WideToAnsi(path);
  return p.CreateFileA(narrow.c_str(), platform::kGenericRead | platform::kGenericWrite, how.share,
                       &s.mudtSecurity, platform::kOpenExisting, how.flags);
}

void CloseIfSet(HidPlatform& p, Handle h) {
  if (IsOpen(h)) p.CloseHandle(h);
}

// Whether a listed interface has the reader's IDs. Asked through a handle
// without access, which opens no device for use and takes no part in
// sharing: an unrelated device is never opened for reading or writing, and
// a held one still tells its IDs.
bool HasReaderIds(HidPlatform& p, TransportState& s, const Text& path, std::int32_t productId) {
  const std::string narrow = platform::WideToAnsi(path);
  ScopedHandle look(
      p, p.CreateFileA(narrow.c_str(), 0, platform::kFileShareRead | platform::kFileShareWrite,
                       &s.mudtSecurity, platform::kOpenExisting, 0));
  platform::HidAttributes attributes{};
  attributes.Size = sizeof(attributes);
  return p.HidD_GetAttributes(look.get(), &attributes) && attributes.ProductID == productId &&
         attributes.VendorID == kReaderVendorId;
}

// The interfaces of one device that a search has met, each opened as it is
// kept. A device is the reader once both are open.
struct Candidate {
  std::string device;
  bool untold = false;  // a device that cannot be told: never matched
  Text readPath, writePath;
  Handle read = 0, write = 0;
  bool Complete() const { return IsOpen(read) && IsOpen(write); }
};

// The candidates of one search; whatever handle is still theirs when the
// search ends is closed.
class Candidates {
 public:
  explicit Candidates(HidPlatform& p) : p_(p) {}
  ~Candidates() {
    for (Candidate& c : list_) {
      CloseIfSet(p_, c.read);
      CloseIfSet(p_, c.write);
    }
  }
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  Candidate& Of(const std::string& device) {
    for (Candidate& c : list_)
      if (!c.untold && c.device == device) return c;
    list_.push_back(Candidate{device, false, Text(), Text(), 0, 0});
    return list_.back();
  }
  // An interface whose device cannot be told is a device of its own: paired
  // with another such, it could join the halves of two readers.
  Candidate& Untold() {
    list_.push_back(Candidate{std::string(), true, Text(), Text(), 0, 0});
    return list_.back();
  }
  // The device the search settles on: the first complete one, else the
  // first that had an interface of the reader (its path is recorded, so
  // that a search that found half a reader says which half).
  Candidate* Chosen() {
    for (Candidate& c : list_)
      if (c.Complete()) return &c;
    return list_.empty() ? nullptr : &list_.front();
  }

 private:
  HidPlatform& p_;
  std::vector<Candidate> list_;
};

// Takes one listed interface of the reader into its device's candidate,
// opened as it is kept; a later interface with the same marker on the same
// device replaces an earlier one. An interface that does not open (another
// holder has it in a way that conflicts) does not count, and its error is
// what the search leaves when it ends without a reader.
void TakeInterface(HidPlatform& p, TransportState& s, Candidate& c, const Text& path,
                   const Text& readMarker, const Text& writeMarker, std::uint32_t* heldError) {
  const bool write = ContainsIgnoringCase(path, writeMarker);
  if (!write && !ContainsIgnoringCase(path, readMarker)) return;
  const Handle h = OpenInterface(p, s, path, write ? kWriteOpen : kReadOpen);
  if (!IsOpen(h)) {
    *heldError = p.GetLastError();
    return;
  }
  Handle& slot = write ? c.write : c.read;
  CloseIfSet(p, slot);
  slot = h;
  (write ? c.writePath : c.readPath) = path;
}

bool BothPathsFound(const TransportState& s) {
  return !s.mstrReadDevicePath.empty() && !s.mstrWriteDevicePath.empty();
}

// True while the device of an open handle is still there.
bool StillAnswers(HidPlatform& p, Handle h) {
  platform::HidAttributes attributes{};
  attributes.Size = sizeof(attributes);
  return p.HidD_GetAttributes(h, &attributes);
}

// Closes the handles a search left that no open adopted.
void CloseFound(HidPlatform& p, TransportState& s) {
  CloseIfSet(p, std::exchange(s.mhFoundReadHandle, 0));
  CloseIfSet(p, std::exchange(s.mhFoundWriteHandle, 0));
  s.mstrFoundReadPath.clear();
  s.mstrFoundWritePath.clear();
}

// The thread's record still belongs to the read of a closed handle after the
// close's wait: the thread goes on with a fresh record that holds the same
// state but no read event (the next open creates one), so the next
// connection's reads do not wait for the old read, and the old record is let
// go (kept for good).
void RetireRecordOfClosedRead() {
  auto fresh = std::make_unique<ThreadRecord>();
  fresh->state = Record().state;
  fresh->state.mudtReadOverlapped = platform::Overlapped{};
  LetGo(Holder().Replace(fresh.release()));
}

}  // namespace

ThreadTransport::ThreadTransport() {
  if (t_holder) {
    record_ = t_holder->Replace(nullptr);
    if (t_holder == t_ownHolder) delete std::exchange(t_ownHolder, nullptr);
  }
  t_holder = this;
}

ThreadTransport::~ThreadTransport() {
  Discard();
  if (t_holder == this) t_holder = nullptr;
}

ThreadRecord& ThreadTransport::Record() {
  if (!record_) record_ = new ThreadRecord();
  return *record_;
}

void ThreadTransport::Discard() {
  if (!record_) return;
  // The close works on the thread's holder. Only the thread's holder has a
  // record: one that another took over from has none.
  if (t_holder == this) {
    CloseHIDInterfaces();
    try {
      CloseFound(Platform(), record_->state);
    } catch (...) {
      platform::trace::Caught("ThreadTransport::Discard", "the search's handles");
    }
  }
  LetGo(std::exchange(record_, nullptr));
}

ThreadRecord* ThreadTransport::Replace(ThreadRecord* fresh) {
  return std::exchange(record_, fresh);
}

TransportState& ThreadState() { return Record().state; }

void DiscardThreadState() {
  if (!t_holder) return;
  if (t_holder == t_ownHolder) {
    delete std::exchange(t_ownHolder, nullptr);
    return;
  }
  t_holder->Discard();
}

Boolean GetReaderEnabled() { return ThreadState().mblnReaderEnabled; }

Boolean GetDeviceReady() { return ThreadState().mblnDeviceReady; }

Boolean FindTheHIDDevice(std::int32_t vlngProductID, const Text& vstrReadMarker,
                         const Text& vstrWriteMarker) {
  TransportState& s = ThreadState();
  s.mstrReadDevicePath.clear();
  s.mstrWriteDevicePath.clear();
  s.mudtSecurity = InheritableSecurity();
  std::uint32_t heldError = platform::kErrorSuccess;
  try {
    HidPlatform& p = Platform();
    CloseFound(p, s);
    platform::Guid guid{};
    p.HidD_GetHidGuid(&guid);
    ScopedHandle set(
        p, p.SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface),
        &HidPlatform::SetupDiDestroyDeviceInfoList);
    // The two interfaces must be one device's: of two readers, one whose
    // interface another program holds is passed over for the other, never
    // paired with it.
    Candidates candidates(p);
    for (std::uint32_t index = 0;; ++index) {
      platform::DeviceInterfaceData iface{};
      iface.cbSize = sizeof(iface);
      if (!p.SetupDiEnumDeviceInterfaces(set.get(), &guid, index, &iface)) break;
      Text path;
      if (!QueryInterfacePath(p, set.get(), &iface, &path) ||
          !HasReaderIds(p, s, path, vlngProductID))
        continue;
      std::string device;
      Candidate& c = p.GetInterfaceDeviceId(set.get(), &iface, &device) ? candidates.Of(device)
                                                                        : candidates.Untold();
      TakeInterface(p, s, c, path, vstrReadMarker, vstrWriteMarker, &heldError);
      if (c.Complete()) break;
    }
    if (Candidate* chosen = candidates.Chosen()) {
      s.mstrReadDevicePath = chosen->readPath;
      s.mstrWriteDevicePath = chosen->writePath;
      if (chosen->Complete()) {
        s.mhFoundReadHandle = std::exchange(chosen->read, 0);
        s.mhFoundWriteHandle = std::exchange(chosen->write, 0);
        s.mstrFoundReadPath = chosen->readPath;
        s.mstrFoundWritePath = chosen->writePath;
      }
    }
  } catch (...) {
    platform::trace::Caught("FindTheHIDDevice", "the search ends: reader not found");
    return orvane::kFalse;
  }
  if (BothPathsFound(s)) return orvane::kTrue;
  // Half a reader, or none: what kept an interface of it from opening.
  if (heldError != platform::kErrorSuccess) Platform().SetLastError(heldError);
  return orvane::kFalse;
}

Boolean FindReader() { return FindTheHIDDevice(kReaderProductId, kReadMarker, kWriteMarker); }

Boolean IsDeviceConnected() {
  const TransportState& s = ThreadState();
  if (s.mhReadHandle == 0 || s.mhWriteHandle == 0) return orvane::kFalse;
  return StillAnswers(Platform(), s.mhWriteHandle) ? orvane::kTrue : orvane::kFalse;
}

Boolean OpenHIDInterfaces() {
  HidPlatform& p = Platform();
  // Taken after the close, which may have moved the state to a fresh record.
  CloseHIDInterfaces();
  TransportState& s = ThreadState();
  try {
    if (BothPathsFound(s)) {
      // The search's handles are the interfaces opened as they are kept:
      // taken as they are, while they are for these paths.
      // A handle whose device has gone since the search is not taken: its
      // path is opened again, which fails for a reader unplugged and finds
      // one plugged in again at the same node.
      if (s.mstrFoundReadPath == s.mstrReadDevicePath &&
          s.mstrFoundWritePath == s.mstrWriteDevicePath && StillAnswers(p, s.mhFoundReadHandle) &&
          StillAnswers(p, s.mhFoundWriteHandle)) {
        s.mhReadHandle = std::exchange(s.mhFoundReadHandle, 0);
        s.mhWriteHandle = std::exchange(s.mhFoundWriteHandle, 0);
      }
      CloseFound(p, s);
      if (!IsOpen(s.mhReadHandle))
        s.mhReadHandle = OpenInterface(p, s, s.mstrReadDevicePath, kReadOpen);
      if (!IsOpen(s.mhWriteHandle))
        s.mhWriteHandle = OpenInterface(p, s, s.mstrWriteDevicePath, kWriteOpen);
    }
  } catch (...) {
    // Judged below on the handles as they stand.
    platform::trace::Caught("OpenHIDInterfaces", "the opens not yet made");
  }
  if (!IsOpen(s.mhReadHandle) || !IsOpen(s.mhWriteHandle)) {
    CloseHIDInterfaces();
    return orvane::kFalse;
  }
  if (s.mudtReadOverlapped.hEvent == 0) {
    // Private to this state: a shared name would let another state's reads
    // reset this one's event and lose its report.
    s.mudtReadOverlapped.hEvent = p.CreateEventA(&s.mudtSecurity, true, false, nullptr);
  }
  return orvane::kTrue;
}

void CloseHIDInterfaces() {
  try {
    TransportState& s = ThreadState();
    HidPlatform& p = Platform();
    if (s.mhWriteHandle != 0) {
      if (GetReaderEnabled()) SetReaderEnabled(orvane::kFalse);
      CloseIfSet(p, s.mhWriteHandle);
    }
    CloseIfSet(p, s.mhReadHandle);
    if (!Record().read.HandleClosed(p)) RetireRecordOfClosedRead();
  } catch (...) {
    // The handles are cleared all the same. Without a fresh record, the next
    // reads wait for the closed one's read first.
    platform::trace::Caught("CloseHIDInterfaces",
                            "the rest of the close; the handles are cleared all the same");
  }
  TransportState& s = ThreadState();
  s.mhReadHandle = 0;
  s.mhWriteHandle = 0;
  s.mblnDeviceReady = orvane::kFalse;
}

Text writedatawithdata(const std::vector<std::uint8_t>& vbytPayload) {
  try {
    TransportState& s = ThreadState();
    std::uint8_t report[kOutputReportSize] = {2, 0, 0, 0, 0, 0, 0, 0};
    if (s.mblnReaderEnabled) report[1] = 0x80;
    if (vbytPayload.empty()) return L"Subscript out of range: the payload is empty";
    if (!(vbytPayload.size() == 1 && vbytPayload[0] == 0)) {
      const std::size_t control = report[1] + vbytPayload.size();
      if (control > 255) return L"Overflow: the payload is too long for one report";
      report[1] = static_cast<std::uint8_t>(control);
      // The control check above bounds the length to 255.
      const auto n = MinLong(static_cast<std::int32_t>(vbytPayload.size()), 6);
      std::copy_n(vbytPayload.begin(), n, report + 2);
    }

    HidPlatform& p = Platform();
    // Private for the same reason as the read event.
    ScopedHandle event(p, p.CreateEventA(&s.mudtSecurity, true, true, nullptr));
    platform::Overlapped record{};
    record.hEvent = event.get();
    std::uint32_t written = 0;
    const bool ok = p.WriteFile(s.mhWriteHandle, report, kOutputReportSize, &written, &record);
    // A write that completed says nothing through the last error, which may
    // still hold an earlier call's value.
    const std::uint32_t error = ok ? platform::kErrorSuccess : p.GetLastError();
    if (error != platform::kErrorSuccess && error != platform::kErrorIoPending)
      return GetErrorText(error);
    if (p.WaitForSingleObject(event.get(), 500) != platform::kWaitObject0)
      return GetErrorText(p.GetLastError());
    p.GetOverlappedResult(s.mhWriteHandle, &record, &written, true);
    return Text();
  } catch (...) {
    platform::trace::Caught("writedatawithdata", "the report");
    return L"The report could not be written";
  }
}

// The writer's failure text, which its callers otherwise drop.
void TraceWriteFailure(const char* what, const Text& error) {
  if (error.empty() || !platform::trace::On()) return;
  platform::trace::Linef("write failed: %s: %s", what, platform::WideToAnsi(error).c_str());
}

void SendStatusReport() {
  const Text error = writedatawithdata({0});
  TraceWriteFailure("status report", error);
}

void SetReaderEnabled(Boolean vblnEnabled) {
  ThreadState().mblnReaderEnabled = vblnEnabled;
  SendStatusReport();
}

std::int32_t MinLong(std::int32_t vlngFirst, std::int32_t vlngSecond) {
  return vlngFirst <= vlngSecond ? vlngFirst : vlngSecond;
}

Text GetErrorText(std::uint32_t vlngErrorCode) {
  char buffer[129] = {};
  const std::uint32_t n =
      Platform().FormatMessageA(platform::kFormatMessageFromSystem, vlngErrorCode, buffer, 128);
  if (n <= 2 || n > 128) return Text();
  return platform::AnsiToWide(std::string(buffer, n - 2));
}

bool EncodeCommandText(const Text& vstrCommand, Boolean vblnParseTokens,
                       std::vector<std::uint8_t>* payload) {
  // Positions are 16-bit: the encoding fails where one would pass this.
  constexpr std::int32_t kMaxPosition = 32767;
  payload->clear();
  if (vstrCommand.size() > static_cast<std::size_t>(kMaxPosition)) return false;
  const auto length = static_cast<std::int32_t>(vstrCommand.size());
  std::int32_t position = 1;
  while (position <= length) {
    std::uint8_t byte = 0;
    std::int32_t taken = 1;
    bool token = false;
    if (vblnParseTokens) {
      static const struct {
        const wchar_t* name;
        std::uint8_t byte;
      } kNames[] = {{L"ESC", 27}, {L"BEL", 7}, {L"NAK", 21}};
      const Text three = Mid(vstrCommand, position, 3);
      for (const auto& name : kNames) {
        if (three == name.name) {
          byte = name.byte;
          taken = 3;
          token = true;
          break;
        }
      }
      if (!token) {
        if (position + 2 > kMaxPosition) return false;
        const Text digits = Mid(vstrCommand, position + 2, 2);
        if (EqualsIgnoringCase(Mid(vstrCommand, position, 2), L"&H") && digits.size() == 2 &&
            IsAllDigits(digits)) {
          byte = static_cast<std::uint8_t>((digits[0] - L'0') * 16 + (digits[1] - L'0'));
          taken = 4;
          token = true;
        }
      }
    }
    if (!token && !platform::WideToAnsiByte(vstrCommand[position - 1], &byte)) return false;
    position += taken;
    if (position > kMaxPosition) return false;
    payload->push_back(byte);
  }
  return true;
}

Text SendCommandText(const Text& vstrCommand, Boolean vblnParseTokens, Boolean vblnAwaitReply) {
  std::vector<std::uint8_t> payload;
  const bool trace = platform::trace::On();
  const std::string command = trace ? platform::WideToAnsi(vstrCommand) : std::string();
  try {
    if (!EncodeCommandText(vstrCommand, vblnParseTokens, &payload)) {
      if (trace) platform::trace::Linef("command \"%s\": cannot be encoded", command.c_str());
      return Text();
    }
  } catch (...) {
    platform::trace::Caught("SendCommandText", "the command is not sent");
    return Text();
  }
  if (trace)
    platform::trace::Linef("command \"%s\": %lu bytes", command.c_str(),
                           static_cast<unsigned long>(payload.size()));
  TraceWriteFailure(command.c_str(), writedatawithdata(payload));
  if (!vblnAwaitReply) return Text();
  const Text reply = ReadData(250);
  if (trace)
    platform::trace::Linef("command \"%s\": reply %s", command.c_str(),
                           platform::trace::Document(reply).c_str());
  return reply;
}

Boolean IsAllDigits(const Text& vstrText) {
  for (wchar_t c : vstrText)
    if (c < L'0' || c > L'9') return orvane::kFalse;
  return orvane::kTrue;
}

void SetLightMode(Boolean vblnVisible) {
  SendCommandText(vblnVisible ? L"ESCV" : L"ESCI", orvane::kTrue, orvane::kTrue);
}

void SignalReadResult(Boolean vblnGoodRead) {
  SendCommandText(vblnGoodRead ? L"BEL" : L"NAK", orvane::kTrue, orvane::kFalse);
}

Boolean DecodeInputReport(std::uint8_t* buffer, std::int32_t byteCount, Text* text,
                          Boolean* crFlag) {
  const Boolean ready = (buffer[1] & 0x80) ? orvane::kTrue : orvane::kFalse;
  const std::int32_t count = std::min<std::int32_t>(byteCount, kInputReportSize);
  constexpr std::int32_t kEnd = static_cast<std::int32_t>(kReceiveBufferSize);
  for (std::int32_t p = 0; p < count; p += 9) {
    const std::int32_t n = buffer[p + 1] & 7;
    buffer[p + 1] = static_cast<std::uint8_t>(n);
    // Only the last block can reach past the buffer, and only if the caller
    // left something in the two positions no read fills.
    const std::int32_t last = std::min(p + n + 1, kEnd - 1);
    for (std::int32_t k = p + 2; k <= last; ++k) {
      const std::uint8_t b = buffer[k];
      if (b == 0) continue;
      if (*crFlag && b != 10) text->push_back(L'\n');
      *crFlag = (b == 13) ? orvane::kTrue : orvane::kFalse;
      text->push_back(platform::AnsiByteToWide(b));
    }
  }
  return ready;
}

// Hot, as the platform calls it makes per report: together on few code pages.
[[gnu::hot]] Text ReadData(std::int32_t timeout, const ReadComplete& complete) {
  using Outcome = OverlappedRead::Outcome;
  Text text;
  try {
    ThreadRecord& r = Record();
    TransportState& s = r.state;
    HidPlatform& p = Platform();
    platform::Clock& clock = platform::CurrentClock();
    // A negative time-out waits not at all.
    const auto wait = static_cast<std::uint32_t>(std::max(timeout, 0));
    if (!r.read.BeginCall(p, wait)) {
      // The record still belongs to the read of a closed handle: no read can
      // start, as after any read that fails at once.
      s.mblnDeviceReady = IsDeviceConnected();
      return text;
    }
    Boolean crFlag = orvane::kFalse;
    // The cap counts from the end of the first pass that brought bytes.
    std::uint64_t start = 0;
    for (int passes = 0; passes < kMaxReadPasses;) {
      const OverlappedRead::Pass pass = r.read.Next(p, wait);
      // The cap's one clock read per pass that brought bytes, as it ends.
      bool capReached = false;
      if (pass.outcome == Outcome::kData) {
        const std::uint64_t now = clock.NowMs();
        if (passes == 0) start = now;
        capReached = now - start >= kMaxReadMs;
      }
      switch (pass.outcome) {
        case Outcome::kData:
          s.mblnDeviceReady = DecodeInputReport(
              r.read.Buffer(), static_cast<std::int32_t>(pass.count), &text, &crFlag);
          break;
        case Outcome::kNotConnected:
          s.mblnDeviceReady = orvane::kFalse;
          break;
        case Outcome::kTimedOut:
        case Outcome::kFailedAtOnce:
          s.mblnDeviceReady = IsDeviceConnected();
          break;
        case Outcome::kNothing:
          break;
      }
      r.read.EndPass(p);
      if (pass.outcome != Outcome::kData) {
        // A read left by the last call that ended without bytes was not this
        // call's own read: the call makes that read now.
        if (pass.adopted && r.read.Free()) continue;
        break;
      }
      ++passes;
      if (capReached || (complete && complete(text))) break;
    }
  } catch (...) {
    // The text gathered so far is the result.
    platform::trace::Caught("ReadData", "the reads after the failure; the text so far is returned");
  }
  return text;
}

}  // namespace modHidAPIs
