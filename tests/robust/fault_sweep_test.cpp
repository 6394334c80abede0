// The fault sweep: for every public member of the reader object, for the poll
// cycle and for destruction, each platform call that the step makes fails in
// turn, with each failure the platform can give there, and the device
// vanishes at each call in turn. After every case: the member's result code
// and state are among those it may give (exactly the one it must give where
// the failure decides it), an object still open reads every later document
// exactly once after the client's recovery (an enable, or ClearInput when it
// is no longer polled), closing leaves nothing open on the bus, and after the
// next open and enable every later document arrives exactly once.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/robust/world.h"

using namespace OrvaneHID;

namespace robust {
namespace {

using OrvaneHID::OPOS_E_FAILURE;
using OrvaneHID::OPOS_E_ILLEGAL;
using OrvaneHID::OPOS_E_NOEXIST;
using OrvaneHID::OPOS_SUCCESS;
using sim::Op;

// The failures the platform can give at each call.
std::vector<std::uint32_t> FailuresOf(Op op) {
  switch (op) {
    case Op::kSetupDiGetClassDevs:
      return {platform::kErrorNotEnoughMemory, platform::kErrorInvalidParameter};
    case Op::kSetupDiEnumDeviceInterfaces:
      return {platform::kErrorNoMoreItems, platform::kErrorNotEnoughMemory};
    case Op::kSetupDiGetDeviceInterfaceDetail:
      return {platform::kErrorNotEnoughMemory, platform::kErrorInsufficientBuffer,
              platform::kErrorDeviceNotConnected};
    case Op::kSetupDiDestroyDeviceInfoList:
    case Op::kResetEvent:
    case Op::kCloseHandle:
    case Op::kWaitForSingleObject:
      return {platform::kErrorInvalidHandle};
    case Op::kHidD_GetAttributes:
      return {platform::kErrorGenFailure, platform::kErrorDeviceNotConnected};
    case Op::kCreateFile:
      return {platform::kErrorFileNotFound, platform::kErrorAccessDenied,
              platform::kErrorSharingViolation, platform::kErrorDeviceNotConnected};
    case Op::kCreateEvent:
      return {platform::kErrorNotEnoughMemory, platform::kErrorAccessDenied};
    case Op::kReadFile:
    case Op::kWriteFile:
      return {platform::kErrorDeviceNotConnected, platform::kErrorGenFailure,
              platform::kErrorInvalidHandle};
    case Op::kGetOverlappedResult:
      return {platform::kErrorOperationAborted, platform::kErrorIoIncomplete,
              platform::kErrorDeviceNotConnected, platform::kErrorGenFailure};
    case Op::kCancelIo:
      return {platform::kErrorInvalidHandle, platform::kErrorDeviceNotConnected};
    case Op::kFormatMessage:
      return {317};  // the message is not in the system table
    case Op::kGetInterfaceDeviceId:
      return {platform::kErrorNotEnoughMemory};
    case Op::kCount:
      break;
  }
  return {};
}

// One injected fault: the nth call of op fails with error, or (error 0) the
// device vanishes just before it.
struct Fault {
  Op op;
  std::uint64_t nth;
  std::uint32_t error;
  std::string Describe() const {
    return std::string(sim::OpName(op)) + " call " + std::to_string(nth) +
           (error ? " fails with " + std::to_string(error) : " meets a vanished device");
  }
};

// What a step returned (for the members that return or leave a code).
struct Outcome {
  std::int32_t code = -1;
};

struct Scenario {
  const char* name;
  std::function<void(World&)> setup;
  std::function<Outcome(World&)> step;
  // The result codes the step may leave, given the fault.
  std::function<std::set<std::int32_t>(const World&, const Fault&)> allowed;
  bool opens = false;    // State follows the result
  bool enables = false;  // DeviceEnabled follows the result
  bool crowded = false;  // other HID interfaces are listed before the reader
};

// The opens the step made without faults, in order: the nth probe or
// interface open of a faulty run is the nth of these.
std::vector<sim::OpenRecord> g_dryOpens;

constexpr char kDocument[] = "SWEEP-DOC-1";
// Scanned right after the step, while the fault's traces are fresh, to an
// object that goes on polling.
constexpr char kNext[] = "NEXT-DOC-2";

// A document in reports of one block of four text bytes.
sim::ScanOptions SmallReports() {
  sim::ScanOptions options;
  options.textBytesPerBlock = 4;
  options.blocksPerReport = 1;
  return options;
}

void Open(World& w) { ASSERT_EQ(w.obj->OpenDevice(), OPOS_SUCCESS); }
void OpenEnabled(World& w) {
  Open(w);
  w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  ASSERT_EQ(w.obj->GetResultCode(), OPOS_SUCCESS);
  ASSERT_EQ(w.obj->GetDeviceEnabled(), OrvaneHID::kTrue);
}
void OpenEnabledWithDocument(World& w) {
  OpenEnabled(w);
  sim::ScanOptions options;
  options.textBytesPerBlock = 3;
  options.blocksPerReport = 2;
  ASSERT_TRUE(w.bus.Scan(w.reader, kDocument, options));
}

std::set<std::int32_t> Always(std::int32_t code) { return {code}; }

// OpenDevice: a failure in the search gives 109, one in opening the found
// interfaces 111; calls after both are open (the read event, a probe close)
// change nothing.
bool IsReaderPath(const World& w, const std::string& path) {
  return path == w.bus.ReadPath(w.reader) || path == w.bus.WritePath(w.reader);
}

// OpenDevice: a failure that costs the search one of the reader's interfaces
// (its look at the IDs, or its open as it is kept) gives 109, one in taking
// the found interfaces over 111; a failure at another maker's interface, or
// after both are open (the read event, a probe close), changes nothing.
std::set<std::int32_t> OpenAllowed(const World& w, const Fault& f) {
  if (f.error == 0) return {OPOS_SUCCESS, OPOS_E_NOEXIST, OPOS_E_FAILURE};
  // Each listed interface is looked at once, in order, without access: the
  // nth look, the nth attributes query and the nth pair of detail queries
  // are the same one's.
  std::uint64_t looks = 0;
  for (const auto& o : g_dryOpens) looks += o.access == 0;
  auto probed = [&](std::uint64_t n) -> const sim::OpenRecord* {
    std::uint64_t seen = 0;
    for (const auto& o : g_dryOpens)
      if (o.access == 0 && ++seen == n) return &o;
    return nullptr;
  };
  switch (f.op) {
    case Op::kSetupDiGetClassDevs:
    case Op::kSetupDiEnumDeviceInterfaces:  // the list ends before the reader's end
      return {OPOS_E_NOEXIST};
    case Op::kSetupDiGetDeviceInterfaceDetail: {
      const sim::OpenRecord* o = probed((f.nth + 1) / 2);
      if (o && IsReaderPath(w, o->path)) return {OPOS_E_NOEXIST};
      // Whether the search goes on after an interface it cannot read is open.
      return {OPOS_SUCCESS, OPOS_E_NOEXIST};
    }
    case Op::kHidD_GetAttributes: {
      // After the looks, the open's checks that the found handles still
      // answer: one that does not is not taken, its path is opened again.
      if (f.nth > looks) return {OPOS_SUCCESS, OPOS_E_FAILURE};
      const sim::OpenRecord* o = probed(f.nth);
      return {o && IsReaderPath(w, o->path) ? OPOS_E_NOEXIST : OPOS_SUCCESS};
    }
    case Op::kGetInterfaceDeviceId:
      // An interface whose device cannot be told is not paired with one whose
      // device can.
      return {OPOS_SUCCESS, OPOS_E_NOEXIST};
    case Op::kCreateFile: {
      const sim::OpenRecord& o = g_dryOpens.at(f.nth - 1);
      return {IsReaderPath(w, o.path) ? OPOS_E_NOEXIST : OPOS_SUCCESS};
    }
    case Op::kCloseHandle:
      // A probe handle the platform kept open holds its interface: the open
      // of the write interface then meets a sharing violation.
      return {OPOS_SUCCESS, OPOS_E_FAILURE};
    default:
      return {OPOS_SUCCESS};
  }
}

std::set<std::int32_t> EnableAllowed(const World&, const Fault&) {
  return {OPOS_SUCCESS, OPOS_E_FAILURE};
}

std::vector<Scenario> Scenarios() {
  auto code = [](std::int32_t (OrvaneHID::clsLKM260::*m)()) {
    return [m](World& w) { return Outcome{((*w.obj).*m)()}; };
  };
  auto setter = [](void (OrvaneHID::clsLKM260::*m)(OrvaneHID::Boolean), OrvaneHID::Boolean v) {
    return [m, v](World& w) {
      ((*w.obj).*m)(v);
      return Outcome{w.obj->GetResultCode()};
    };
  };
  auto always = [](std::int32_t c) {
    return [c](const World&, const Fault&) { return Always(c); };
  };
  auto nothing = [](World&) {};
  return {
      {"OpenDevice", nothing, code(&OrvaneHID::clsLKM260::OpenDevice), OpenAllowed, true},
      {"OpenDevice (crowded bus)", nothing, code(&OrvaneHID::clsLKM260::OpenDevice), OpenAllowed,
       true, false, true},
      {"CloseDevice (enabled)", OpenEnabled, code(&OrvaneHID::clsLKM260::CloseDevice), always(0)},
      {"CloseDevice (disabled)", Open, code(&OrvaneHID::clsLKM260::CloseDevice), always(0)},
      {"DeviceEnabled := true", Open,
       setter(&OrvaneHID::clsLKM260::SetDeviceEnabled, OrvaneHID::kTrue), EnableAllowed, false,
       true},
      {"DeviceEnabled := false", OpenEnabled,
       setter(&OrvaneHID::clsLKM260::SetDeviceEnabled, OrvaneHID::kFalse), always(0)},
      {"VisibleLightMode := true", Open,
       setter(&OrvaneHID::clsLKM260::SetVisibleLightMode, OrvaneHID::kTrue), always(0)},
      {"AutoDisable := true", Open, setter(&OrvaneHID::clsLKM260::SetAutoDisable, OrvaneHID::kTrue),
       always(0)},
      {"ClearInput", OpenEnabledWithDocument, code(&OrvaneHID::clsLKM260::ClearInput), always(0)},
      {"LastReadSuccess(true)", OpenEnabled,
       [](World& w) { return Outcome{w.obj->LastReadSuccess(OrvaneHID::kTrue)}; }, always(0)},
      {"LastReadSuccess(false)", Open,
       [](World& w) { return Outcome{w.obj->LastReadSuccess(OrvaneHID::kFalse)}; }, always(0)},
      {"getters", OpenEnabled,
       [](World& w) {
         w.obj->GetVisibleLightMode();
         w.obj->GetAutoDisable();
         w.obj->GetState();
         w.obj->GetLastRead();
         w.obj->GetDeviceEnabled();
         return Outcome{w.obj->GetResultCode()};
       },
       always(0)},
      // One poll cycle: the timer fires 40 ms after the enable re-armed it.
      {"poll cycle (enabled, document waiting)", OpenEnabledWithDocument,
       [](World& w) {
         w.Pump(60);
         return Outcome{};
       },
       nullptr},
      {"poll cycle (disabled)", Open,
       [](World& w) {
         w.Pump(60);
         return Outcome{};
       },
       nullptr},
      {"poll cycle with AutoDisable",
       [](World& w) {
         OpenEnabledWithDocument(w);
         w.obj->SetAutoDisable(OrvaneHID::kTrue);
       },
       [](World& w) {
         w.Pump(60);
         return Outcome{};
       },
       nullptr},
      // Destruction of an object that is open but no longer polled, as after
      // a failed poll cycle.
      {"destruction (open)", OpenEnabled,
       [](World& w) {
         modTimer::StopPolling();
         w.obj.reset();
         return Outcome{};
       },
       nullptr},
  };
}

// How many cases ended with the next polls' outcome predicted, and how many
// went on reading without being reopened.
int g_lost = 0, g_healthy = 0, g_readOn = 0;

// Documents scanned from now on, each of several reports, arrive once each, in
// order, and whole.
void ExpectLaterDocumentsOnce(World& w, const char* when) {
  SCOPED_TRACE(when);
  const sim::ScanOptions options = SmallReports();
  for (int i = 0; i < 3; ++i) {
    const std::string text = "LATER-" + std::to_string(i);
    const std::size_t mark = w.sink->events.size();
    ASSERT_TRUE(w.bus.Scan(w.reader, text, options));
    ASSERT_TRUE(w.PumpUntil([&] { return w.sink->events.size() > mark; }, 2000)) << text;
    w.Pump(300);
    ASSERT_EQ(w.sink->events.size(), mark + 1) << text;
    EXPECT_EQ(w.sink->events[mark], DataEventOf(platform::AnsiToWide(text)));
  }
}

// The recovery a client gives an object that is still open: an enable when it
// is disabled, ClearInput when it is no longer polled. Then it reads on (with
// AutoDisable off, so that one enable takes several documents).
void ExpectOpenObjectReadsOn(World& w) {
  if (!w.obj || w.obj->GetState() != 0 || !w.bus.Plugged(w.reader)) return;
  w.obj->SetAutoDisable(OrvaneHID::kFalse);
  if (!w.obj->GetDeviceEnabled()) w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  if (modTimer::CurrentTarget() != w.obj.get()) w.obj->ClearInput();
  // A connection that went stale under the fault cannot be enabled; the
  // reopen below is the recovery then.
  if (!w.obj->GetDeviceEnabled() || !modHidAPIs::GetDeviceReady()) return;
  ++g_readOn;
  ExpectLaterDocumentsOnce(w, "read on without a reopen");
}

// The checks that hold after any case, and the proof that the next open works.
void CheckAfter(World& w, const Scenario& s, const Fault& f, const Outcome& out) {
  SCOPED_TRACE(std::string(s.name) + ": " + f.Describe());
  if (s.allowed) {
    const auto allowed = s.allowed(w, f);
    EXPECT_TRUE(allowed.count(out.code)) << "result " << out.code;
  }
  if (w.obj) {
    EXPECT_TRUE(!w.obj->GetDeviceEnabled() || w.obj->GetState() == 0);
    EXPECT_TRUE(out.code < 0 || w.obj->GetResultCode() == out.code);
    EXPECT_TRUE(!s.opens || w.obj->GetState() == (out.code == OPOS_SUCCESS ? 0 : 1));
    EXPECT_TRUE(!s.enables || w.obj->GetDeviceEnabled() == (out.code == OPOS_SUCCESS ? -1 : 0));
  }
  // A read that fails part-way returns what it had: a document may come in
  // two deliveries, or lose its end, but never gains or reorders anything.
  std::string delivered;
  for (const Event& e : w.sink->events) {
    if (e.kind == Event::kClosed) {
      EXPECT_EQ(e.code, OPOS_E_NOEXIST);
    } else {
      delivered += Narrow(e.text);
    }
  }
  EXPECT_EQ(std::string(kDocument).substr(0, delivered.size()), delivered);
  if (!w.sink->events.empty() && w.sink->events.back().kind == Event::kClosed && w.obj) {
    EXPECT_EQ(w.obj->GetState(), 1);
  }

  // Polls run on, then the object closes; nothing may stay open but the read
  // event, which lives as long as the thread's transport state. A release
  // call that fails leaves its handle with the platform: that one handle is
  // the platform's, and it may keep the reader from opening again.
  const bool platformKeptHandle =
      f.error && (f.op == Op::kCloseHandle || f.op == Op::kSetupDiDestroyDeviceInfoList);
  w.bus.ClearFaults();
  // What the next polls must do follows from the two flags: host-enable set
  // with device-ready clear closes the object with ClosedEvent(109); with
  // both set on an attached reader the object stays open.
  const bool polled = w.obj && w.obj->GetState() == 0 && modTimer::CurrentTarget() == w.obj.get();
  const bool hostEnabled = modHidAPIs::GetReaderEnabled() != 0;
  const bool ready = modHidAPIs::GetDeviceReady() != 0;
  const bool lost = polled && hostEnabled && (!ready || !w.bus.Plugged(w.reader));
  const bool healthy = polled && hostEnabled && ready && w.bus.Plugged(w.reader);
  const std::size_t eventsBefore = w.sink->events.size();
  // A document scanned at once to an object that reads on: it arrives whole
  // and once, after whatever of the first document was still on its way.
  const bool readsNext = healthy && w.obj->GetDeviceEnabled() && !w.obj->GetAutoDisable();
  if (readsNext) {
    ASSERT_TRUE(w.bus.Scan(w.reader, kNext, SmallReports()));
  }
  w.Pump(1000);
  if (readsNext) {
    std::string later;
    for (std::size_t i = eventsBefore; i < w.sink->events.size(); ++i)
      later += Narrow(w.sink->events[i].text);
    const std::size_t n = std::strlen(kNext);
    ASSERT_GE(later.size(), n) << later;
    std::string rest = later.substr(0, later.size() - n);
    EXPECT_EQ(later.substr(rest.size()), kNext) << later;
    // What came before it is part of the first document; one read that took
    // the first document's last reports and the next one's first keeps the
    // framing between the two.
    const std::string between("\x03\x1d\x1c\x02", 4);
    if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, between) == 0)
      rest.resize(rest.size() - 4);
    const std::string first = std::string("\x1c\x02", 2) + kDocument + "\x03\x1d";
    EXPECT_NE(first.find(rest), std::string::npos) << later;
  }
  g_lost += lost;
  g_healthy += healthy;
  if (lost) {
    ASSERT_GT(w.sink->events.size(), eventsBefore);
    EXPECT_EQ(w.sink->events.back(), ClosedEventOf(OPOS_E_NOEXIST));
    EXPECT_EQ(w.obj->GetState(), 1);
    EXPECT_EQ(w.obj->GetResultCode(), OPOS_SUCCESS);
  }
  if (healthy) {
    for (std::size_t i = eventsBefore; i < w.sink->events.size(); ++i)
      EXPECT_EQ(w.sink->events[i].kind, Event::kData) << "an attached, ready reader was closed";
    EXPECT_EQ(w.obj->GetState(), 0);
  }
  ExpectOpenObjectReadsOn(w);
  if (::testing::Test::HasFatalFailure()) return;
  if (!w.obj) {
    w.obj = OrvaneHID::clsLKM260::Create();
    w.obj->Advise(w.sink);
  }
  EXPECT_EQ(w.obj->CloseDevice(), OPOS_SUCCESS);
  EXPECT_EQ(w.obj->GetState(), 1);
  const sim::HandleCounts open = w.bus.OpenHandles();
  EXPECT_EQ(w.bus.EndlessWaits(), 0u);
  if (platformKeptHandle) {
    EXPECT_LE(open.files + open.deviceSets + open.events, 2u);
    return;
  }
  EXPECT_EQ(open.files, 0u);
  EXPECT_EQ(open.deviceSets, 0u);
  EXPECT_LE(open.events, 1u);

  // The next open works.
  if (!w.bus.Plugged(w.reader)) w.bus.Replug(w.reader);
  w.sink->events.clear();
  ASSERT_EQ(w.obj->OpenDevice(), OPOS_SUCCESS);
  w.obj->SetDeviceEnabled(OrvaneHID::kTrue);
  ASSERT_EQ(w.obj->GetResultCode(), OPOS_SUCCESS);
  ExpectLaterDocumentsOnce(w, "after a reopen");
  EXPECT_EQ(w.obj->CloseDevice(), OPOS_SUCCESS);
  w.obj.reset();
  EXPECT_EQ(w.bus.OpenHandles().Total(), 0u) << "handles left after the last object went";
}

// Runs the step once without faults and returns how often it calls each op.
CallCounts DryRun(const Scenario& s) {
  World w(s.crowded);
  s.setup(w);
  const CallCounts before = CountCalls(w.bus);
  const std::size_t opensBefore = w.bus.Opens().size();
  s.step(w);
  const auto opens = w.bus.Opens();
  g_dryOpens.assign(opens.begin() + static_cast<std::ptrdiff_t>(opensBefore), opens.end());
  CallCounts n = CountCalls(w.bus);
  for (std::size_t i = 0; i < n.size(); ++i) n[i] -= before[i];
  return n;
}

void RunCase(const Scenario& s, const Fault& f) {
  World w(s.crowded);
  s.setup(w);
  if (::testing::Test::HasFatalFailure()) return;
  if (f.error)
    w.bus.FailCall(f.op, f.nth, f.error);
  else
    w.hid.VanishAt(f.op, f.nth);
  const Outcome out = s.step(w);
  CheckAfter(w, s, f, out);
}

class FaultSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultSweep, EveryCallFailsInTurn) {
  const Scenario s = Scenarios()[GetParam()];
  const CallCounts calls = DryRun(s);
  int cases = 0;
  g_lost = g_healthy = g_readOn = 0;
  for (std::size_t op = 0; op < calls.size(); ++op) {
    for (std::uint64_t nth = 1; nth <= calls[op]; ++nth) {
      std::vector<std::uint32_t> modes = FailuresOf(static_cast<Op>(op));
      modes.push_back(0);  // the device vanishes
      for (std::uint32_t error : modes) {
        RunCase(s, Fault{static_cast<Op>(op), nth, error});
        ++cases;
        if (HasFatalFailure()) return;
      }
    }
  }
  std::printf(
      "[ sweep    ] %s: %d cases (%d then lost and closed, %d then polled on, %d read on "
      "unopened)\n",
      s.name, cases, g_lost, g_healthy, g_readOn);
  RecordProperty("cases", cases);
}

INSTANTIATE_TEST_SUITE_P(Members, FaultSweep, ::testing::Range<std::size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string n = Scenarios()[info.param].name;
                           std::string out;
                           for (char c : n)
                             out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return out;
                         });

}  // namespace
}  // namespace robust
