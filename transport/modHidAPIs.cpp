// The transport's procedures as its contract names them: discovery, open and
// close, output reports, command text, the decoding of input reports and
// ReadData. The read's lifetime (overlapped_read.h) and the records and their
// holders (thread_records.cpp) are not here; the reader's bytes and timings
// are wire/'s.
#include "transport/modHidAPIs.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/trace.h"
#include "transport/handles.h"
#include "transport/thread_records.h"
#include "wire/reports.h"
#include "wire/timings.h"

namespace OrvaneHID::modHidAPIs {

using detail::CloseFound;
using detail::CloseIfSet;
using detail::IsOpen;
using detail::OverlappedRead;
using detail::Platform;
using detail::Record;
using detail::RetireRecordOfClosedRead;
using detail::ScopedHandle;
using platform::Handle;
using platform::HidPlatform;
namespace wire = OrvaneHID::wire;

namespace {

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

}  // namespace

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
    return OrvaneHID::kFalse;
  }
  if (BothPathsFound(s)) return OrvaneHID::kTrue;
  // Half a reader, or none: what kept an interface of it from opening.
  if (heldError != platform::kErrorSuccess) Platform().SetLastError(heldError);
  return OrvaneHID::kFalse;
}

Boolean FindReader() { return FindTheHIDDevice(kReaderProductId, kReadMarker, kWriteMarker); }

Boolean IsDeviceConnected() {
  const TransportState& s = ThreadState();
  if (s.mhReadHandle == 0 || s.mhWriteHandle == 0) return OrvaneHID::kFalse;
  return StillAnswers(Platform(), s.mhWriteHandle) ? OrvaneHID::kTrue : OrvaneHID::kFalse;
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
    return OrvaneHID::kFalse;
  }
  if (s.mudtReadOverlapped.hEvent == 0) {
    // Private to this state: a shared name would let another state's reads
    // reset this one's event and lose its report.
    s.mudtReadOverlapped.hEvent = p.CreateEventA(&s.mudtSecurity, true, false, nullptr);
  }
  return OrvaneHID::kTrue;
}

void CloseHIDInterfaces() {
  try {
    TransportState& s = ThreadState();
    HidPlatform& p = Platform();
    if (s.mhWriteHandle != 0) {
      if (GetReaderEnabled()) SetReaderEnabled(OrvaneHID::kFalse);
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
  s.mblnDeviceReady = OrvaneHID::kFalse;
}

Text writedatawithdata(const std::vector<std::uint8_t>& vbytPayload) {
  try {
    TransportState& s = ThreadState();
    if (vbytPayload.empty()) return L"Subscript out of range: the payload is empty";
    wire::OutputReport report;
    if (!wire::EncodeOutputReport(s.mblnReaderEnabled != 0, vbytPayload, &report))
      return L"Overflow: the payload is too long for one report";

    HidPlatform& p = Platform();
    // Private for the same reason as the read event.
    ScopedHandle event(p, p.CreateEventA(&s.mudtSecurity, true, true, nullptr));
    platform::Overlapped record{};
    record.hEvent = event.get();
    std::uint32_t written = 0;
    const bool ok =
        p.WriteFile(s.mhWriteHandle, report.data(), kOutputReportSize, &written, &record);
    // A write that completed says nothing through the last error, which may
    // still hold an earlier call's value.
    const std::uint32_t error = ok ? platform::kErrorSuccess : p.GetLastError();
    if (error != platform::kErrorSuccess && error != platform::kErrorIoPending)
      return GetErrorText(error);
    if (p.WaitForSingleObject(event.get(), wire::kWriteCompleteMs) != platform::kWaitObject0)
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
      const Text three = Mid(vstrCommand, position, 3);
      for (const wire::CommandName& name : wire::kCommandNames) {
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
  const Text reply = ReadData(wire::kCommandReplyMs);
  if (trace)
    platform::trace::Linef("command \"%s\": reply %s", command.c_str(),
                           platform::trace::Document(reply).c_str());
  return reply;
}

Boolean IsAllDigits(const Text& vstrText) {
  for (wchar_t c : vstrText)
    if (c < L'0' || c > L'9') return OrvaneHID::kFalse;
  return OrvaneHID::kTrue;
}

void SetLightMode(Boolean vblnVisible) {
  SendCommandText(vblnVisible ? L"ESCV" : L"ESCI", OrvaneHID::kTrue, OrvaneHID::kTrue);
}

void SignalReadResult(Boolean vblnGoodRead) {
  SendCommandText(vblnGoodRead ? L"BEL" : L"NAK", OrvaneHID::kTrue, OrvaneHID::kFalse);
}

Boolean DecodeInputReport(std::uint8_t* buffer, std::int32_t byteCount, Text* text,
                          Boolean* crFlag) {
  const Boolean ready =
      wire::IsReady(buffer[wire::kCountAt]) ? OrvaneHID::kTrue : OrvaneHID::kFalse;
  const std::int32_t count = std::min<std::int32_t>(byteCount, kInputReportSize);
  constexpr std::int32_t kEnd = static_cast<std::int32_t>(kReceiveBufferSize);
  constexpr auto kBlock = static_cast<std::int32_t>(wire::kBlockSize);
  constexpr auto kCountAt = static_cast<std::int32_t>(wire::kCountAt);
  constexpr auto kTextAt = static_cast<std::int32_t>(wire::kTextAt);
  for (std::int32_t p = 0; p < count; p += kBlock) {
    const auto n = static_cast<std::int32_t>(wire::TextCount(buffer[p + kCountAt]));
    buffer[p + kCountAt] = static_cast<std::uint8_t>(n);
    // Only the last block can reach past the buffer, and only if the caller
    // left something in the two positions no read fills.
    const std::int32_t last = std::min(p + kTextAt + n - 1, kEnd - 1);
    for (std::int32_t k = p + kTextAt; k <= last; ++k) {
      const std::uint8_t b = buffer[k];
      if (b == 0) continue;
      if (*crFlag && b != 10) text->push_back(L'\n');
      *crFlag = (b == 13) ? OrvaneHID::kTrue : OrvaneHID::kFalse;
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
    Boolean crFlag = OrvaneHID::kFalse;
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
          s.mblnDeviceReady = OrvaneHID::kFalse;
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

}  // namespace OrvaneHID::modHidAPIs
