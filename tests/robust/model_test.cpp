// The randomized model test: long random sequences of client calls (every
// member, also from inside the event sinks), device actions (documents with
// random report splits and gaps, unplug and replug, a reader that is not
// ready, a babbling reader, malformed reports), message-loop dispatches and
// polls whose platform calls fail (one fault, or two in one read),
// on two reader objects of one thread, which share its transport and timer.
// After every step the reader object is compared with a model of its state
// tables, written here from the member, poll-cycle, transport and device
// rules without calling the code under test: result codes, getters, LastRead,
// the events raised, whether it is polled, and the exact sequence of output
// reports the reader received.
//
// A fixed seed runs by default. ORVANE_MODEL_SEED, ORVANE_MODEL_RUNS and
// ORVANE_MODEL_STEPS choose others and longer soaks. A failure prints its seed
// and the shortest step sequence found that still fails.
#include "tests/robust/model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/robust/reference.h"
#include "tests/robust/world.h"

using namespace OrvaneHID;

namespace robust {
namespace {

using OrvaneHID::Boolean;
using OrvaneHID::Text;

// Reports the device may have waiting for the host at once (the simulated
// bus keeps 32 per handle).
constexpr std::size_t kMaxPending = 28;

struct Step {
  Kind kind = Kind::kNone;
  int obj = 0;  // which reader object a client step calls
  Boolean value = 0;
  std::string text;  // a document
  Bytes bytes;       // a malformed report
  std::size_t perBlock = 7, perReport = 7;
  std::uint32_t firstDelay = 0, gap = 0;
  bool framed = true, force = false;
  std::uint32_t ms = 0;  // dispatch time when nothing is polled
  Nested nested;
};

const char* KindName(Kind k) {
  static const char* const kNames[] = {"-",
                                       "OpenDevice",
                                       "CloseDevice",
                                       "DeviceEnabled :=",
                                       "AutoDisable :=",
                                       "VisibleLightMode :=",
                                       "ClearInput",
                                       "LastReadSuccess",
                                       "LastRead",
                                       "release and create",
                                       "dispatch",
                                       "poll with faults",
                                       "scan",
                                       "scan with gaps",
                                       "malformed report",
                                       "unplug",
                                       "replug",
                                       "not ready",
                                       "ready",
                                       "babble",
                                       "stop babbling",
                                       "ClearInput and dispatch"};
  return kNames[static_cast<int>(k)];
}

// Control and high characters as \xNN, so a failing sequence prints readably.
std::string Escaped(const std::string& text) {
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string Describe(const Step& s) {
  std::ostringstream o;
  if (s.kind <= Kind::kRecreate && s.kind != Kind::kNone) o << "object " << s.obj << ": ";
  o << KindName(s.kind);
  switch (s.kind) {
    case Kind::kSetEnabled:
    case Kind::kSetAutoDisable:
    case Kind::kSetVisible:
    case Kind::kLastReadSuccess:
    case Kind::kBabbleStart:
      o << " " << s.value;
      break;
    case Kind::kFaultyPoll:
      o << (s.value ? ": the wait and the cancel fail" : ": the cancel fails");
      break;
    case Kind::kScan:
    case Kind::kScanWithGaps:
      o << " \"" << Escaped(s.text) << "\" (" << s.perBlock << "/block, " << s.perReport
        << "/report" << (s.framed ? "" : ", unframed") << (s.force ? ", forced" : "");
      if (s.kind == Kind::kScanWithGaps) o << ", after " << s.firstDelay << " ms, gaps " << s.gap;
      o << ")";
      break;
    case Kind::kMalformed:
      o << " of " << s.bytes.size() << " bytes";
      break;
    case Kind::kDispatch:
      if (s.nested.kind != Kind::kNone)
        o << " (inside " << (s.nested.onClosed ? "ClosedEvent" : "DataEvent") << ": object "
          << s.nested.obj << " " << KindName(s.nested.kind) << " " << s.nested.value << ")";
      break;
    default:
      break;
  }
  return o.str();
}

// The same call on the real object.
std::string CallReal(OrvaneHID::clsLKM260& o, Kind k, Boolean v) {
  switch (k) {
    case Kind::kOpen:
      return std::to_string(o.OpenDevice());
    case Kind::kClose:
      return std::to_string(o.CloseDevice());
    case Kind::kSetEnabled:
      o.SetDeviceEnabled(v);
      return std::to_string(o.GetResultCode());
    case Kind::kSetAutoDisable:
      o.SetAutoDisable(v);
      return std::to_string(o.GetResultCode());
    case Kind::kSetVisible:
      o.SetVisibleLightMode(v);
      return std::to_string(o.GetResultCode());
    case Kind::kClearInput:
      return std::to_string(o.ClearInput());
    case Kind::kLastReadSuccess:
      return std::to_string(o.LastReadSuccess(v));
    case Kind::kLastRead:
      return Narrow(o.GetLastRead());
    case Kind::kClearAndPump: {
      const std::int32_t r = o.ClearInput();
      // Long enough for the 40 ms tick; the nested poll's own read ends the
      // loop, so exactly one poll runs.
      platform::RunMessageLoopFor(45);
      return std::to_string(r);
    }
    default:
      return "";
  }
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

std::string EventText(const Event& e) {
  return e.kind == Event::kData ? "DataEvent(\"" + Narrow(e.text) + "\")"
                                : "ClosedEvent(" + std::to_string(e.code) + ")";
}

// Runs a sequence against a fresh world and the model side by side. Returns
// the index of the first step after which they differ, or nullopt.
struct Totals {
  std::uint64_t steps = 0, data = 0, closed = 0, outputs = 0, nested = 0;
};

class Runner {
 public:
  Totals* totals = nullptr;

  std::optional<std::size_t> Run(const std::vector<Step>& steps, std::string* why) {
    World w;
    // The second reader object of the thread, with a sink of its own.
    Objects o{{&w.obj, nullptr}, {w.sink, std::make_shared<RecordingSink>()}};
    OrvaneHID::clsLKM260::Ref second = OrvaneHID::clsLKM260::Create();
    o.refs[1] = &second;
    second->Advise(o.sinks[1]);
    Model m;
    m.clock = &w.clock;
    std::vector<std::string> nestedReal;
    Nested plan;
    bool planUsed = true;
    for (auto& sink : o.sinks) {
      sink->react = [&](const Event& e) {
        if (planUsed || plan.kind == Kind::kNone) return;
        if (plan.onClosed != (e.kind == Event::kClosed)) return;
        planUsed = true;
        nestedReal.push_back(CallReal(**o.refs[plan.obj], plan.kind, plan.value));
      };
    }
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < steps.size() && !failed; ++i) {
      const Step& s = steps[i];
      plan = s.nested;
      planUsed = s.kind != Kind::kDispatch && s.kind != Kind::kScanWithGaps;
      m.plan = s.nested;
      m.planUsed = planUsed;
      std::string result, expected;
      if (!Execute(w, o, m, s, &result, &expected, why)) {
        failed = i;
      } else if (result != expected) {
        *why = "returned " + Escaped(result) + ", the model says " + Escaped(expected);
        failed = i;
      } else if (!Compare(w, o, m, nestedReal, why)) {
        failed = i;
      }
    }
    for (auto& sink : o.sinks) sink->react = nullptr;
    if (!failed && totals) {
      totals->steps += steps.size();
      for (const auto& obj : m.objs)
        for (const Event& e : obj.events)
          ++(e.kind == Event::kData ? totals->data : totals->closed);
      totals->outputs += m.outputs.size();
      totals->nested += m.nestedResults.size();
    }
    return failed;
  }

 private:
  struct Objects {
    OrvaneHID::clsLKM260::Ref* refs[2];
    std::shared_ptr<RecordingSink> sinks[2];
  };

  static bool Execute(World& w, Objects& o, Model& m, const Step& s, std::string* result,
                      std::string* expected, std::string* why) {
    OrvaneHID::clsLKM260::Ref& ref = *o.refs[s.obj];
    switch (s.kind) {
      case Kind::kOpen:
      case Kind::kClose:
      case Kind::kSetEnabled:
      case Kind::kSetAutoDisable:
      case Kind::kSetVisible:
      case Kind::kClearInput:
      case Kind::kLastReadSuccess:
      case Kind::kLastRead:
        *result = CallReal(*ref, s.kind, s.value);
        *expected = m.Call(s.obj, s.kind, s.value);
        return true;
      case Kind::kRecreate: {
        // The poll target is kept alive by the timer; only others go.
        if (m.target == s.obj) return true;
        const std::uint64_t reads = w.bus.CallCount(sim::Op::kReadFile);
        if (m.objs[s.obj].open) m.ShutDown(s.obj, 0);  // destruction closes, without an event
        ref.reset();
        // Destruction dispatches what is waiting: a due tick polls the target.
        if (w.bus.CallCount(sim::Op::kReadFile) > reads && m.target >= 0) m.Poll();
        ref = OrvaneHID::clsLKM260::Create();
        ref->Advise(o.sinks[s.obj]);
        const std::vector<Event> events = m.objs[s.obj].events;
        m.objs[s.obj] = Model::Object{};
        m.objs[s.obj].events = events;  // the sink is the same
        return true;
      }
      case Kind::kDispatch:
        return Dispatch(w, m, s.ms, why);
      case Kind::kFaultyPoll:
        return FaultyPoll(w, m, s.value != 0, why);
      case Kind::kScan:
      case Kind::kScanWithGaps: {
        // Gaps only where the next poll reads them all as they come: with a
        // live transport; reports still on their way when no handle is open
        // would reach a later one.
        const bool gapped =
            s.kind == Kind::kScanWithGaps && m.target >= 0 && !m.babbling && m.Receives();
        const bool accepted = m.plugged && (m.DeviceReady() || s.force);
        const auto reports =
            DocumentReports(s.text, s.framed, s.perBlock, s.perReport, m.DeviceReady());
        if (m.babbling || m.pending.size() + reports.size() > kMaxPending) return true;
        sim::ScanOptions options;
        options.gapMs = 0;  // the model's reports are all there at once
        options.textBytesPerBlock = s.perBlock;
        options.blocksPerReport = s.perReport;
        options.framed = s.framed;
        options.force = s.force;
        if (gapped) {
          options.firstDelayMs = s.firstDelay;
          options.gapMs = GapWithinOneRead(reports.size(), s.gap);
        }
        *result = w.bus.Scan(w.reader, s.text, options) ? "taken" : "refused";
        *expected = accepted ? "taken" : "refused";
        if (accepted)
          for (const Bytes& r : reports) m.Queue(r);
        if (s.kind == Kind::kScanWithGaps && *result == *expected) return Dispatch(w, m, 0, why);
        return true;
      }
      case Kind::kMalformed:
        if (m.babbling || m.pending.size() >= kMaxPending) return true;
        w.bus.SendInput(w.reader, s.bytes);
        m.Queue(s.bytes);
        return true;
      case Kind::kUnplug:
        w.bus.Unplug(w.reader);
        if (m.plugged && m.transportOpen) m.stale = true;
        m.plugged = false;
        m.pending.clear();
        m.outstanding = false;  // the unplug completes it, with no report
        return true;
      case Kind::kReplug:
        w.bus.Replug(w.reader);
        if (!m.plugged) m.deviceEnabled = false;  // powered on afresh
        m.plugged = true;
        return true;
      case Kind::kNotReady:
      case Kind::kReady:
        m.neverReady = s.kind == Kind::kNotReady;
        w.bus.Device(w.reader).SetReadyBehaviour(m.neverReady ? sim::ReadyBehaviour::kNeverReady
                                                              : sim::ReadyBehaviour::kReady);
        return true;
      case Kind::kBabbleStart:
        if (m.pending.size() >= kMaxPending || m.outstanding) return true;
        m.babbling = true;
        m.babbleReady = s.value != 0;
        w.bus.StartBabbling(w.reader, StatusInputReport(m.babbleReady), 0);
        return true;
      case Kind::kBabbleStop:
        m.babbling = false;
        w.bus.StopBabbling(w.reader);
        return true;
      case Kind::kNone:
      case Kind::kClearAndPump:  // only made inside sinks
        return true;
    }
    return true;
  }

  // A poll with nothing waiting, whose last read's cancel fails (and, when
  // twice, the wait before it as well): the read stays outstanding, and the
  // model's later reads take the report that completes it.
  static bool FaultyPoll(World& w, Model& m, bool twice, std::string* why) {
    if (m.target < 0 || !m.Receives() || m.babbling || !m.pending.empty() || m.outstanding ||
        !m.captured.empty())
      return true;
    // A failed wait leaves the ready flag as it was, which the model takes
    // to be set after every read.
    if (m.readerEnabled && !m.deviceReady) return true;
    if (twice && !m.deviceReady) return true;
    const std::uint64_t cancels = w.bus.CallCount(sim::Op::kCancelIo);
    w.bus.FailCall(sim::Op::kCancelIo, 1, platform::kErrorGenFailure);
    if (twice) w.bus.FailCall(sim::Op::kWaitForSingleObject, 1, platform::kErrorInvalidHandle);
    const bool ok = Dispatch(w, m, 0, why);
    w.bus.ClearFaults();
    if (w.bus.CallCount(sim::Op::kCancelIo) > cancels) m.outstanding = true;
    return ok;
  }

  // One poll when an object is polled; otherwise time passes and nothing
  // reads.
  static bool Dispatch(World& w, Model& m, std::uint32_t ms, std::string* why) {
    const std::uint64_t reads = w.bus.CallCount(sim::Op::kReadFile);
    if (m.target >= 0) {
      const bool polled =
          w.PumpUntil([&] { return w.bus.CallCount(sim::Op::kReadFile) > reads; }, 2000);
      if (!polled) {
        *why = "the model expected a poll, none came";
        return false;
      }
      m.Poll();
      return true;
    }
    w.Pump(ms);
    if (w.bus.CallCount(sim::Op::kReadFile) != reads) {
      *why = "a poll ran where the model expected none";
      return false;
    }
    return true;
  }

  bool Compare(World& w, const Objects& o, const Model& m,
               const std::vector<std::string>& nestedReal, std::string* why) {
    std::ostringstream out;
    for (int i = 0; i < 2; ++i) {
      const OrvaneHID::clsLKM260& r = **o.refs[i];
      const Model::Object& mo = m.objs[i];
      auto field = [&](const char* name, long real, long model) {
        if (real != model)
          out << "object " << i << " " << name << " is " << real << ", the model says " << model
              << "; ";
      };
      field("State", r.GetState(), mo.open ? 0 : 1);
      field("ResultCode", r.GetResultCode(), mo.resultCode);
      field("DeviceEnabled", r.GetDeviceEnabled(), mo.enabled);
      field("AutoDisable", r.GetAutoDisable(), mo.autoDisable);
      field("VisibleLightMode", r.GetVisibleLightMode(), mo.visible);
      field("polled", modTimer::CurrentTarget() == o.refs[i]->get(), m.target == i);
      const auto& events = o.sinks[i]->events;
      for (std::size_t k = checkedEvents_[i]; k < std::max(events.size(), mo.events.size()); ++k) {
        const std::string real = k < events.size() ? EventText(events[k]) : "nothing";
        const std::string model = k < mo.events.size() ? EventText(mo.events[k]) : "nothing";
        if (real != model)
          out << "object " << i << " event " << k << " is " << Escaped(real) << ", the model says "
              << Escaped(model) << "; ";
      }
      checkedEvents_[i] = std::min(events.size(), mo.events.size());
    }
    if ((modHidAPIs::GetReaderEnabled() != 0) != (m.readerEnabled != 0))
      out << "the host-enable flag differs; ";
    const auto outputs = w.bus.OutputReports(w.reader);
    for (std::size_t i = checkedOutputs_; i < std::max(outputs.size(), m.outputs.size()); ++i) {
      const std::string real = i < outputs.size() ? Hex(outputs[i]) : "nothing";
      const std::string model = i < m.outputs.size() ? Hex(m.outputs[i]) : "nothing";
      if (real != model)
        out << "output report " << i << " is " << real << ", the model says " << model << "; ";
    }
    checkedOutputs_ = std::min(outputs.size(), m.outputs.size());
    if (nestedReal != m.nestedResults) out << "a call inside a sink returned differently; ";
    // With the transport closed only the thread's read event may stay open;
    // with it open, the two interfaces as well.
    const sim::HandleCounts open = w.bus.OpenHandles();
    if (open.deviceSets != 0 || open.events > 1 || open.files != (m.transportOpen ? 2u : 0u))
      out << "open on the bus: " << open.files << " files, " << open.events << " events, "
          << open.deviceSets << " device sets; ";
    *why = out.str();
    return why->empty();
  }

  std::size_t checkedEvents_[2] = {0, 0}, checkedOutputs_ = 0;
};

// --- Random sequences.

Boolean RandomBoolean(std::mt19937& rng) {
  static const Boolean kValues[] = {OrvaneHID::kTrue, OrvaneHID::kTrue, 0, 0, 1, 0x7FFF, -2};
  return kValues[rng() % 7];
}

std::string RandomDocument(std::mt19937& rng) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789<>-/ \r\r\n\x1c\x02\x03\x1d\x7f\xe9";
  const std::size_t n = 1 + rng() % 30;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

Kind RandomMember(std::mt19937& rng) {
  static const Kind kMembers[] = {
      Kind::kOpen,       Kind::kOpen,       Kind::kClose,           Kind::kSetEnabled,
      Kind::kSetEnabled, Kind::kSetEnabled, Kind::kSetEnabled,      Kind::kSetAutoDisable,
      Kind::kSetVisible, Kind::kClearInput, Kind::kLastReadSuccess, Kind::kLastRead,
      Kind::kLastRead};
  return kMembers[rng() % (sizeof kMembers / sizeof kMembers[0])];
}

Step RandomStep(std::mt19937& rng) {
  Step s;
  // Mostly the first object; the second shares the thread's transport.
  s.obj = rng() % 4 == 0 ? 1 : 0;
  const unsigned roll = rng() % 1000;
  if (roll < 20) {
    s.kind = Kind::kFaultyPoll;
    s.value = rng() % 2;
  } else if (roll < 300) {
    s.kind = Kind::kDispatch;
    s.ms = rng() % 300;
    if (rng() % 3 == 0) {
      s.nested.kind = RandomMember(rng);
      s.nested.value = RandomBoolean(rng);
      s.nested.onClosed = rng() % 4 == 0;
      s.nested.obj = rng() % 4 == 0 ? 1 - s.obj : s.obj;
      if (rng() % 5 == 0) s.nested.kind = Kind::kClearAndPump;
    }
  } else if (roll < 560) {
    s.kind = rng() % 2 ? Kind::kScan : Kind::kScanWithGaps;
    s.text = RandomDocument(rng);
    s.perBlock = 1 + rng() % 7;
    s.perReport = 1 + rng() % 7;
    s.framed = rng() % 8 != 0;
    s.force = rng() % 6 == 0;
    s.firstDelay = rng() % 90;
    s.gap = rng() % 90;
    if (s.kind == Kind::kScanWithGaps && rng() % 3 == 0) {
      s.nested.kind = RandomMember(rng);
      s.nested.value = RandomBoolean(rng);
    }
  } else if (roll < 900) {
    s.kind = RandomMember(rng);
    s.value = RandomBoolean(rng);
    if (s.kind == Kind::kSetEnabled && rng() % 2) s.value = OrvaneHID::kTrue;
  } else if (roll < 920) {
    s.kind = Kind::kRecreate;
  } else if (roll < 945) {
    s.kind = Kind::kMalformed;
    s.bytes.resize(1 + rng() % 64);
    for (auto& b : s.bytes) b = static_cast<std::uint8_t>(rng());
  } else if (roll < 952) {
    s.kind = Kind::kUnplug;
  } else if (roll < 975) {
    s.kind = Kind::kReplug;
  } else if (roll < 985) {
    // Mostly ready: a reader that is never ready takes no documents.
    s.kind = rng() % 3 ? Kind::kReady : Kind::kNotReady;
  } else {
    // Babbling stops soon after it starts: while it lasts no document gets in.
    s.kind = rng() % 5 == 0 ? Kind::kBabbleStart : Kind::kBabbleStop;
    s.value = rng() % 3 ? OrvaneHID::kTrue : 0;
  }
  return s;
}

std::vector<Step> RandomSequence(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  // Most runs begin by opening and enabling, so that documents flow.
  Step open;
  open.kind = Kind::kOpen;
  steps.push_back(open);
  Step enable;
  enable.kind = Kind::kSetEnabled;
  enable.value = OrvaneHID::kTrue;
  steps.push_back(enable);
  while (steps.size() < n) steps.push_back(RandomStep(rng));
  return steps;
}

// Removes steps while the sequence still fails, largest chunks first.
std::vector<Step> Shrink(std::vector<Step> steps, std::size_t budget) {
  std::string why;
  for (std::size_t chunk = steps.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= steps.size() && budget > 0;) {
      std::vector<Step> shorter(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at));
      shorter.insert(shorter.end(), steps.begin() + static_cast<std::ptrdiff_t>(at + chunk),
                     steps.end());
      --budget;
      Runner r;
      if (auto fail = r.Run(shorter, &why)) {
        shorter.resize(*fail + 1);
        steps = shorter;
      } else {
        at += chunk;
      }
    }
  }
  return steps;
}

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(ModelTest, RandomSequencesAgreeWithTheModel) {
  const std::uint32_t seed = EnvNumber("ORVANE_MODEL_SEED", 20261223);
  const std::uint32_t runs = EnvNumber("ORVANE_MODEL_RUNS", 100);
  const std::uint32_t length = EnvNumber("ORVANE_MODEL_STEPS", 500);
  Totals totals;
  for (std::uint32_t run = 0; run < runs; ++run) {
    const std::uint32_t runSeed = seed + run;
    const auto sequence = RandomSequence(runSeed, length);
    Runner runner;
    runner.totals = &totals;
    std::string why;
    const auto fail = runner.Run(sequence, &why);
    if (!fail) continue;
    std::vector<Step> failing(sequence.begin(),
                              sequence.begin() + static_cast<std::ptrdiff_t>(*fail + 1));
    const auto shortest = Shrink(failing, 3000);
    Runner again;
    const auto where = again.Run(shortest, &why);
    std::ostringstream o;
    o << "seed " << runSeed << " (ORVANE_MODEL_SEED=" << runSeed
      << " ORVANE_MODEL_RUNS=1 ORVANE_MODEL_STEPS=" << length << "): differs after step " << *fail
      << "; shortest sequence that fails (" << shortest.size() << " steps):\n";
    for (std::size_t i = 0; i < shortest.size(); ++i)
      o << "  " << i << ": " << Describe(shortest[i]) << "\n";
    o << "after step " << (where ? *where : 0) << ": " << why;
    FAIL() << o.str();
  }
  std::printf(
      "[ model    ] %llu random steps from seed %u agree with the model: %llu DataEvents, "
      "%llu ClosedEvents, %llu output reports, %llu calls from inside sinks\n",
      static_cast<unsigned long long>(totals.steps), seed,
      static_cast<unsigned long long>(totals.data), static_cast<unsigned long long>(totals.closed),
      static_cast<unsigned long long>(totals.outputs),
      static_cast<unsigned long long>(totals.nested));
  RecordProperty("steps", static_cast<int>(totals.steps));
}

}  // namespace
}  // namespace robust
