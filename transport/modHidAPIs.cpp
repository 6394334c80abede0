#include "transport/modHidAPIs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace modHidAPIs {

using platform::Handle;
using platform::HidPlatform;

const wchar_t kReadMarker[] = L"&mi_00#";
const wchar_t kWriteMarker[] = L"&mi_01#";

namespace {

// Where the record's one read stands. A read that has not been seen to
// complete still belongs to the system: the system may yet write into the
// overlapped record and the receive buffer, so neither is reused for another
// read nor freed until the read is seen complete.
enum class ReadLeft {
  kNone,
  kOnOpenHandle,    // its cancel failed; the next call waits for it and reads it
  kOnClosedHandle,  // its handle was closed under it; the cancel is the system's
};

// The state record plus what only this file sees: the receive buffer lives as
// long as the state, so a read that could not be cancelled can never write
// into memory that has been released.
struct ThreadRecord {
  TransportState state;
  std::uint8_t receive[kReceiveBufferSize] = {};
  ReadLeft left = ReadLeft::kNone;
};

// A plain pointer: a thread-local object with a destructor would run at thread
// exit inside the loader's lock on Windows. DiscardThreadState frees it.
thread_local ThreadRecord* t_record = nullptr;

ThreadRecord& Record() {
  if (!t_record) t_record = new ThreadRecord();
  return *t_record;
}

// How long closing waits for a read that the close cancelled. Closing cancels
// asynchronously; a HID read's cancel normally completes at once.
constexpr std::uint32_t kClosedReadWaitMs = 500;

// Records whose read was never seen to complete when their thread's state
// was discarded. They stay allocated, and reachable, for the life of the
// process: the system may still complete into them.
void KeepForGood(ThreadRecord* r) {
  static std::mutex* const lock = new std::mutex();
  static std::vector<ThreadRecord*>* const kept = new std::vector<ThreadRecord*>();
  try {
    std::lock_guard<std::mutex> hold(*lock);
    kept->push_back(r);
  } catch (...) {
    // Not freed either way.
  }
}

HidPlatform& Platform() { return platform::CurrentHidPlatform(); }

bool IsOpen(Handle h) { return h != 0 && h != platform::kInvalidHandle; }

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

// Opens one listed interface for a look at its IDs and records its path when
// it is one of the reader's.
void ProbeInterface(HidPlatform& p, TransportState& s, const Text& path, std::int32_t productId,
                    const Text& readMarker, const Text& writeMarker) {
  const std::string narrow = platform::WideToAnsi(path);
  ScopedHandle probe(
      p, p.CreateFileA(narrow.c_str(), platform::kGenericRead | platform::kGenericWrite,
                       platform::kFileShareRead | platform::kFileShareWrite, &s.mudtSecurity,
                       platform::kOpenExisting, 0));
  platform::HidAttributes attributes{};
  attributes.Size = sizeof(attributes);
  const bool answered = p.HidD_GetAttributes(probe.get(), &attributes);
  if (!answered || attributes.ProductID != productId || attributes.VendorID != kReaderVendorId)
    return;
  if (ContainsIgnoringCase(path, writeMarker))
    s.mstrWriteDevicePath = path;
  else if (ContainsIgnoringCase(path, readMarker))
    s.mstrReadDevicePath = path;
}

bool BothPathsFound(const TransportState& s) {
  return !s.mstrReadDevicePath.empty() && !s.mstrWriteDevicePath.empty();
}

Handle OpenInterface(HidPlatform& p, TransportState& s, const Text& path, std::uint32_t share,
                     std::uint32_t flags) {
  const std::string narrow = platform::WideToAnsi(path);
  return p.CreateFileA(narrow.c_str(), platform::kGenericRead | platform::kGenericWrite, share,
                       &s.mudtSecurity, platform::kOpenExisting, flags);
}

void CloseIfSet(HidPlatform& p, Handle h) {
  if (IsOpen(h)) p.CloseHandle(h);
}

// Whether the read event is signalled, waiting up to ms for it. While a read
// is outstanding this tells whether it has completed: the event is private to
// the record, the read reset it as it started, and nothing else resets it
// while the read is outstanding.
bool ReadEventSignalled(HidPlatform& p, const TransportState& s, std::uint32_t ms) {
  return p.WaitForSingleObject(s.mudtReadOverlapped.hEvent, ms) == platform::kWaitObject0;
}

// Waits for the record's pending read on the open read handle. A read whose
// wait ended without completing is cancelled and then waited for: a report
// that completed it just before the cancel took effect is kept (the pass then
// counts as one that delivered bytes). A read whose cancel failed stays
// outstanding, and the next call goes on waiting for it, so its report is
// read then.
bool AwaitPendingRead(HidPlatform& p, ThreadRecord& r, std::uint32_t timeout,
                      std::uint32_t* count) {
  TransportState& s = r.state;
  const Handle h = s.mhReadHandle;
  platform::Overlapped* ov = &s.mudtReadOverlapped;
  r.left = ReadLeft::kOnOpenHandle;
  const std::uint32_t wait = p.WaitForSingleObject(ov->hEvent, timeout);
  if (wait == platform::kWaitObject0) {
    r.left = ReadLeft::kNone;
    return p.GetOverlappedResult(h, ov, count, true) && *count;
  }

  std::uint32_t late = 0;
  bool got = false;
  if (p.CancelIo(h)) {
    got = p.GetOverlappedResult(h, ov, &late, true);
    if (got || p.GetLastError() != platform::kErrorIoIncomplete) r.left = ReadLeft::kNone;
  } else if (ReadEventSignalled(p, s, 0)) {
    // Waiting after a failed cancel could block for ever: only a read the
    // event shows complete is looked at.
    r.left = ReadLeft::kNone;
    got = p.GetOverlappedResult(h, ov, &late, false);
  }
  if (got && late > 0) {
    *count = late;
    return true;
  }
  if (wait == platform::kWaitTimeout) s.mblnDeviceReady = IsDeviceConnected();
  return false;
}

// A read left on a handle that has since been closed: true once it is seen
// complete (its report belonged to the closed connection), after waiting up
// to ms for that.
bool SettleClosedRead(HidPlatform& p, ThreadRecord& r, std::uint32_t ms) {
  if (r.left != ReadLeft::kOnClosedHandle) return true;
  if (!ReadEventSignalled(p, r.state, ms)) return false;
  r.left = ReadLeft::kNone;
  return true;
}

// The thread's record still belongs to the read of a closed handle after the
// close's wait: it goes to the records kept for good, and the thread goes on
// with a fresh one that holds the same state but no read event (the next open
// creates one), so the next connection's reads do not wait for the old read.
void RetireRecordOfClosedRead(HidPlatform& p) {
  auto fresh = std::make_unique<ThreadRecord>();
  fresh->state = t_record->state;
  fresh->state.mudtReadOverlapped = platform::Overlapped{};
  ThreadRecord* stuck = std::exchange(t_record, fresh.release());
  // The system keeps its own hold on an event that a read will signal.
  CloseIfSet(p, stuck->state.mudtReadOverlapped.hEvent);
  KeepForGood(stuck);
}

}  // namespace

TransportState& ThreadState() { return Record().state; }

void DiscardThreadState() {
  if (!t_record) return;
  CloseHIDInterfaces();
  ThreadRecord* r = std::exchange(t_record, nullptr);
  // The system keeps its own hold on an event that a read will signal.
  CloseIfSet(Platform(), r->state.mudtReadOverlapped.hEvent);
  if (r->left == ReadLeft::kNone)
    delete r;
  else
    KeepForGood(r);
}

Boolean GetReaderEnabled() { return ThreadState().mblnReaderEnabled; }

Boolean GetDeviceReady() { return ThreadState().mblnDeviceReady; }

Boolean FindTheHIDDevice(std::int32_t vlngProductID, const Text& vstrReadMarker,
                         const Text& vstrWriteMarker) {
  TransportState& s = ThreadState();
  s.mstrReadDevicePath.clear();
  s.mstrWriteDevicePath.clear();
  s.mudtSecurity = InheritableSecurity();
  try {
    HidPlatform& p = Platform();
    platform::Guid guid{};
    p.HidD_GetHidGuid(&guid);
    ScopedHandle set(
        p, p.SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface),
        &HidPlatform::SetupDiDestroyDeviceInfoList);
    for (std::uint32_t index = 0; !BothPathsFound(s); ++index) {
      platform::DeviceInterfaceData iface{};
      iface.cbSize = sizeof(iface);
      if (!p.SetupDiEnumDeviceInterfaces(set.get(), &guid, index, &iface)) break;
      Text path;
      if (QueryInterfacePath(p, set.get(), &iface, &path))
        ProbeInterface(p, s, path, vlngProductID, vstrReadMarker, vstrWriteMarker);
    }
  } catch (...) {
    return orvane::kFalse;
  }
  return BothPathsFound(s) ? orvane::kTrue : orvane::kFalse;
}

Boolean FindReader() { return FindTheHIDDevice(kReaderProductId, kReadMarker, kWriteMarker); }

Boolean IsDeviceConnected() {
  const TransportState& s = ThreadState();
  if (s.mhReadHandle == 0 || s.mhWriteHandle == 0) return orvane::kFalse;
  platform::HidAttributes attributes{};
  attributes.Size = sizeof(attributes);
  return Platform().HidD_GetAttributes(s.mhWriteHandle, &attributes) ? orvane::kTrue
                                                                     : orvane::kFalse;
}

Boolean OpenHIDInterfaces() {
  HidPlatform& p = Platform();
  // Taken after the close, which may have moved the state to a fresh record.
  CloseHIDInterfaces();
  TransportState& s = ThreadState();
  try {
    if (BothPathsFound(s)) {
      s.mhReadHandle = OpenInterface(
          p, s, s.mstrReadDevicePath, platform::kFileShareRead | platform::kFileShareWrite,
          platform::kFileFlagOverlapped | platform::kFileAttributeSystem);
      s.mhWriteHandle = OpenInterface(p, s, s.mstrWriteDevicePath, platform::kFileShareRead,
                                      platform::kFileAttributeSystem);
    }
  } catch (...) {
    // Judged below on the handles as they stand.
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
    ThreadRecord& r = Record();
    if (r.left == ReadLeft::kOnOpenHandle) {
      r.left = ReadLeft::kOnClosedHandle;
      if (!SettleClosedRead(p, r, kClosedReadWaitMs)) RetireRecordOfClosedRead(p);
    }
  } catch (...) {
    // The handles are cleared all the same. Without a fresh record, the next
    // reads wait for the closed one's read first.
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
    return L"The report could not be written";
  }
}

void SendStatusReport() { writedatawithdata({0}); }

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
  try {
    if (!EncodeCommandText(vstrCommand, vblnParseTokens, &payload)) return Text();
  } catch (...) {
    return Text();
  }
  writedatawithdata(payload);
  return vblnAwaitReply ? ReadData(250) : Text();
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

Text ReadData(std::int32_t timeout) {
  Text text;
  try {
    ThreadRecord& r = Record();
    TransportState& s = r.state;
    HidPlatform& p = Platform();
    platform::Clock& clock = platform::CurrentClock();
    // A negative time-out waits not at all.
    const auto wait = static_cast<std::uint32_t>(std::max(timeout, 0));
    if (!SettleClosedRead(p, r, wait)) {
      // The record still belongs to the read of a closed handle: no read can
      // start, as after any read that fails at once.
      s.mblnDeviceReady = IsDeviceConnected();
      return text;
    }
    // A read left outstanding by the last call is this call's first read, and
    // the system may be writing into the buffer: it is not cleared under it.
    bool adopted = r.left == ReadLeft::kOnOpenHandle;
    if (!adopted) std::memset(r.receive, 0, sizeof(r.receive));
    Boolean crFlag = orvane::kFalse;
    const std::uint64_t start = clock.NowMs();
    for (int passes = 0; passes < kMaxReadPasses;) {
      bool data = false;
      std::uint32_t count = 0;
      if (r.left == ReadLeft::kOnOpenHandle) {
        data = AwaitPendingRead(p, r, wait, &count);
      } else {
        const bool ok =
            p.ReadFile(s.mhReadHandle, r.receive, kInputReportSize, &count, &s.mudtReadOverlapped);
        const std::uint32_t error = ok ? platform::kErrorSuccess : p.GetLastError();
        if (!ok && error == platform::kErrorIoPending) {
          data = AwaitPendingRead(p, r, wait, &count);
        } else if (!ok && error == platform::kErrorDeviceNotConnected) {
          s.mblnDeviceReady = orvane::kFalse;
        } else if (count > 0) {
          data = true;
        } else {
          s.mblnDeviceReady = IsDeviceConnected();
        }
      }
      const bool wasAdopted = std::exchange(adopted, false);
      if (wasAdopted && r.left == ReadLeft::kNone) {
        // As if the buffer had been cleared when the call began; a read
        // still outstanding keeps it.
        const std::size_t n = data ? std::min<std::size_t>(count, kReceiveBufferSize) : 0;
        std::memset(r.receive + n, 0, sizeof(r.receive) - n);
      }
      if (data)
        s.mblnDeviceReady =
            DecodeInputReport(r.receive, static_cast<std::int32_t>(count), &text, &crFlag);
      // Reset only once the read is seen complete: its event is what says so.
      if (r.left == ReadLeft::kNone) p.ResetEvent(s.mudtReadOverlapped.hEvent);
      // A read left by the last call that ended without bytes was not this
      // call's own read: the call makes that read now.
      if (!data && wasAdopted && r.left == ReadLeft::kNone) continue;
      if (!data) break;
      ++passes;
      if (clock.NowMs() - start >= kMaxReadMs) break;
    }
  } catch (...) {
    // The text gathered so far is the result.
  }
  return text;
}

}  // namespace modHidAPIs
