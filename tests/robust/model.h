// The model of the randomized model test: the reader object's state tables,
// the thread's transport and poll timer, and the device, written from the
// member, poll-cycle, transport and device rules without calling the code
// under test. model_test.cpp drives it beside the real object.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tests/robust/reference.h"
#include "tests/robust/world.h"

namespace robust {

namespace platform = OrvaneHID::platform;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

using OrvaneHID::Boolean;
using OrvaneHID::Text;

// The read cap of one ReadData call: after this many reads that delivered
// bytes it returns, however much more the reader sends.
constexpr int kReadCap = modHidAPIs::kMaxReadPasses;

enum class Kind {
  kNone,
  // client
  kOpen,
  kClose,
  kSetEnabled,
  kSetAutoDisable,
  kSetVisible,
  kClearInput,
  kLastReadSuccess,
  kLastRead,
  kRecreate,
  // message loop
  kDispatch,
  // a poll whose platform calls fail: its last read's cancel, and with value
  // set also the wait before it
  kFaultyPoll,
  // device
  kScan,
  kScanWithGaps,  // a document whose reports arrive over time, then a dispatch
  kMalformed,
  kUnplug,
  kReplug,
  kNotReady,
  kReady,
  kBabbleStart,
  kBabbleStop,
  // only inside a sink: ClearInput, then the sink lets the thread dispatch,
  // so a poll cycle runs nested in the one that raised the event
  kClearAndPump,
};

// A member call made from inside a sink.
struct Nested {
  Kind kind = Kind::kNone;
  int obj = 0;
  Boolean value = 0;
  bool onClosed = false;  // inside ClosedEvent, else inside DataEvent
};

// The model: the reader object's fields, the thread's transport and poll
// timer, and the device as the simulated bus presents it.
class Model {
 public:
  // a reader object's fields
  struct Object {
    bool open = false;
    Boolean enabled = 0, autoDisable = 0, visible = 0;
    Text lastRead;
    std::int32_t resultCode = 0;
    std::vector<Event> events;
    // read, not yet delivered: framed text and whether it was cut short
    std::deque<std::pair<Text, bool>> queued;
    Text held;  // a document whose lead-out has not come
    std::uint64_t heldSince = 0;
    // the rest of a cut document to come: 0 none, 1 delivered incomplete,
    // 2 discarded (its start was)
    int tail = 0;
    Text beforeFS;  // the piece a held lone FS followed
  };
  // the thread's clock, for how long a document is held
  platform::Clock* clock = nullptr;
  Object objs[2];
  // transport and timer, shared by the thread's objects
  bool transportOpen = false, stale = false;
  int target = -1;  // the poll target, -1 for none
  Boolean readerEnabled = 0, deviceReady = 0;
  // device
  bool plugged = true, deviceEnabled = false, neverReady = false;
  bool babbling = false, babbleReady = true;
  std::deque<Bytes> pending;  // input waiting for the host, in order
  // A read whose cancel failed is still outstanding: the next report to
  // arrive completes it, and the next read of the transport takes that
  // report first, even if the reader is unplugged meanwhile.
  bool outstanding = false;
  std::vector<Bytes> captured;
  // what the client and the device see
  std::vector<Bytes> outputs;
  std::vector<std::string> nestedResults;

  Nested plan;
  bool planUsed = false;

  bool DeviceReady() const { return deviceEnabled && !neverReady; }
  bool Receives() const { return transportOpen && !stale && plugged; }

  void Queue(const Bytes& report) {
    if (!Receives()) return;
    if (outstanding) {
      captured.push_back(report);
      outstanding = false;
      return;
    }
    pending.push_back(report);
  }

  // --- transport
  void Write(const Bytes& payload) {
    const Bytes report = OutputReport(readerEnabled != 0, payload);
    if (report.empty() || !Receives()) return;
    outputs.push_back(report);
    deviceEnabled = (report[1] & 0x80) != 0;
    const std::size_t carried = std::min<std::size_t>(report[1] & 0x7F, 6);
    for (std::size_t i = 0; i < carried; ++i) {
      if (report[2 + i] == 0x1B && i + 1 < carried &&
          (report[3 + i] == 'V' || report[3 + i] == 'I')) {
        Queue(StatusInputReport(DeviceReady()));
        ++i;
      }
    }
  }
  Text ReadData() {
    if (!transportOpen) {
      deviceReady = 0;
      return Text();
    }
    ReferenceDecoder decoder;
    for (const Bytes& r : captured) decoder.Decode(r);
    captured.clear();
    outstanding = false;
    if (stale || !plugged) {
      pending.clear();
      deviceReady = 0;
      return decoder.Text();
    }
    const std::size_t waiting = pending.size();
    for (const Bytes& r : pending) decoder.Decode(r);
    pending.clear();
    if (babbling) {
      // Every read brings one more report: the call ends at its cap, and as
      // many reports stay behind as were waiting when it began.
      const Bytes babble = StatusInputReport(babbleReady);
      bool ready = false;
      for (std::size_t i = waiting; i < static_cast<std::size_t>(kReadCap); ++i)
        ready = decoder.Decode(babble);
      pending.assign(waiting, babble);
      deviceReady = ready ? OrvaneHID::kTrue : OrvaneHID::kFalse;
    } else {
      deviceReady = OrvaneHID::kTrue;  // the last wait timed out on an attached reader
    }
    return decoder.Text();
  }
  void SetReaderEnabled(Boolean v) {
    readerEnabled = v;
    Write({0});
  }
  void SetLightMode(Boolean v) {
    Write({0x1B, static_cast<std::uint8_t>(v ? 'V' : 'I')});
    ReadData();
  }
  void SignalReadResult(Boolean v) { Write({static_cast<std::uint8_t>(v ? 0x07 : 0x15)}); }
  void CloseInterfaces() {
    if (transportOpen) {
      if (readerEnabled) SetReaderEnabled(0);
      transportOpen = false;
      stale = false;
      pending.clear();
      captured.clear();
      outstanding = false;
    }
    deviceReady = 0;
  }

  // --- reader object
  void ResetProperties(int i) {
    Object& o = objs[i];
    o.open = false;
    o.autoDisable = 0;
    o.lastRead.clear();
    o.enabled = 0;
    o.resultCode = 0;
    Discard(o);
  }
  static bool LoneFS(const Object& o) { return o.tail == 0 && o.held == Text(1, 28); }
  static void Discard(Object& o) {
    if (o.tail != 0 || (!o.held.empty() && !LoneFS(o))) o.tail = 2;
    o.queued.clear();
    o.held.clear();
    o.beforeFS.clear();
  }
  // A lone FS no STX followed stays with text outside any frame; after a
  // document, or alone, it is dropped.
  static void Settle(Object& o) {
    Text before = std::exchange(o.beforeFS, Text());
    Text fs = std::exchange(o.held, Text());
    const bool framed = before.size() >= 2 && before[0] == 28 && before[1] == 2;
    if (!before.empty() && !framed)
      o.queued.emplace_back(before + fs, false);
    else if (!before.empty())
      o.queued.emplace_back(before, false);
  }
  // What was held then the next read, the CR that ended the held one given
  // its LF.
  static Text Joined(const Text& held, const Text& text) {
    if (!held.empty() && held.back() == 13 && !text.empty() && text[0] != 10)
      return held + Text(1, 10) + text;
    return held + text;
  }
  // Takes the rest of a cut document off the front of text; what is left.
  Text ApplyTail(Object& o, const Text& text, std::uint64_t now) {
    if (o.tail == 0) return text;
    const bool wasHeld = !o.held.empty();
    const Text all = Joined(std::exchange(o.held, Text()), text);
    std::size_t end = Text::npos;
    for (std::size_t k = 0; k + 1 < all.size(); ++k) {
      if (all[k] == 28 && all[k + 1] == 2) {
        end = k;
        break;
      }
      if (all[k] == 3 && all[k + 1] == 29) {
        end = k + 2;
        break;
      }
    }
    if (end == Text::npos) {
      o.held = all;
      if (!wasHeld && !all.empty()) o.heldSince = now;
      return Text();
    }
    if (end > 0 && o.tail == 1) o.queued.emplace_back(all.substr(0, end), true);
    o.tail = 0;
    return all.substr(end);
  }
  void Take(Object& o, const Text& text, std::uint64_t now) {
    if (LoneFS(o)) {
      if (o.enabled && text[0] == 2) {
        if (!o.beforeFS.empty()) o.queued.emplace_back(std::exchange(o.beforeFS, Text()), false);
      } else if (!o.enabled || !o.beforeFS.empty()) {
        Settle(o);
      }
    }
    const Text rest = ApplyTail(o, text, now);
    if (rest.empty()) return;
    if (!o.enabled) {
      // Only the rest of the held document, through its lead-out.
      if (o.held.empty()) return;
      const Text all = Joined(std::exchange(o.held, Text()), rest);
      for (std::size_t k = 2; k + 1 < all.size(); ++k)
        if (all[k] == 3 && all[k + 1] == 29) {
          o.queued.emplace_back(all.substr(0, k + 2), false);
          return;
        }
      o.held = all;
      return;
    }
    const bool wasDocument = !o.held.empty() && !LoneFS(o);
    SplitText split = Split(Joined(std::exchange(o.held, Text()), rest));
    for (Text& t : split.whole) o.queued.emplace_back(std::move(t), false);
    if (split.open == Text(1, 28) && !split.whole.empty()) {
      o.beforeFS = o.queued.back().first;
      o.queued.pop_back();
    }
    o.held = split.open;
    if (!o.held.empty() && !(wasDocument && split.whole.empty())) o.heldSince = now;
  }
  void ShutDown(int i, std::int32_t code) {
    target = -1;
    if (readerEnabled) {
      SetReaderEnabled(0);
      ReadData();
    }
    CloseInterfaces();
    ResetProperties(i);
    if (code) Raise(i, ClosedEventOf(code));
  }
  std::int32_t OpenDevice(int i) {
    Object& o = objs[i];
    std::int32_t r = OrvaneHID::OPOS_E_ILLEGAL;
    if (!o.open) {
      // The search cannot open the write interface while the thread's
      // transport holds it, so it does not find the reader; handles left
      // from before an unplug hold nothing of the reader plugged in again.
      if (!plugged || (transportOpen && !stale)) {
        r = OrvaneHID::OPOS_E_NOEXIST;
      } else {
        CloseInterfaces();
        transportOpen = true;
        target = i;
        r = 0;
      }
    }
    if (r == 0) o.open = true;
    o.resultCode = r;
    return r;
  }
  std::int32_t CloseDevice(int i) {
    ShutDown(i, 0);
    objs[i].resultCode = 0;
    return 0;
  }
  void SetEnabled(int i, Boolean v) {
    Object& o = objs[i];
    if (!o.open || v == o.enabled) {
      o.resultCode = OrvaneHID::OPOS_E_ILLEGAL;
      return;
    }
    o.resultCode = 0;
    if (!v) {
      o.enabled = 0;
      SetLightMode(0);
      SetReaderEnabled(0);
      return;
    }
    target = -1;
    SetReaderEnabled(OrvaneHID::kTrue);
    SetLightMode(o.visible);
    if (!deviceReady) ReadData();
    if (deviceReady) {
      o.enabled = OrvaneHID::kTrue;
    } else {
      o.enabled = 0;
      o.resultCode = OrvaneHID::OPOS_E_FAILURE;
    }
    target = i;
  }
  void SetAutoDisable(int i, Boolean v) {
    Object& o = objs[i];
    if (!o.open) {
      o.resultCode = OrvaneHID::OPOS_E_ILLEGAL;
      return;
    }
    o.resultCode = 0;
    o.autoDisable = v;
  }
  void SetVisible(int i, Boolean v) {
    Object& o = objs[i];
    if (!o.open) {
      o.resultCode = OrvaneHID::OPOS_E_ILLEGAL;
      return;
    }
    SetLightMode(v);
    o.visible = v;
    o.resultCode = 0;
  }
  std::int32_t ClearInput(int i) {
    Object& o = objs[i];
    if (!o.open) return o.resultCode = OrvaneHID::OPOS_E_ILLEGAL;
    target = -1;
    o.lastRead.clear();
    Discard(o);
    ApplyTail(o, ReadData(), clock ? clock->NowMs() : 0);
    target = i;
    return o.resultCode = 0;
  }
  std::int32_t LastReadSuccess(int i, Boolean v) {
    Object& o = objs[i];
    if (o.open) {
      SignalReadResult(v);
      o.resultCode = 0;
    } else {
      o.resultCode = OrvaneHID::OPOS_E_ILLEGAL;
    }
    return o.resultCode;
  }
  Text LastRead(int i) { return std::exchange(objs[i].lastRead, Text()); }

  // One poll cycle of the poll target.
  void Poll() {
    const int i = target;
    if (i < 0) return;
    if (readerEnabled && !deviceReady) {
      ShutDown(i, OrvaneHID::OPOS_E_NOEXIST);
      return;
    }
    target = -1;
    const Text text = ReadData();
    Object& o = objs[i];
    const std::uint64_t now = clock ? clock->NowMs() : 0;
    // Text read while disabled is dropped, but for the rest of a held one.
    if (!text.empty())
      Take(o, text, now);
    else if (LoneFS(o))
      Settle(o);
    if (!o.held.empty() && !LoneFS(o) &&
        (o.held.size() > OrvaneHID::clsLKM260::kMaxHeldChars ||
         now - o.heldSince >= OrvaneHID::clsLKM260::kMaxHeldMs)) {
      o.queued.emplace_back(std::exchange(o.held, Text()), true);
      o.tail = 1;
    }
    // One event per document; an automatic disable leaves the rest queued.
    while (!objs[i].queued.empty() && objs[i].open && objs[i].enabled) {
      Text t = Stripped(objs[i].queued.front().first);
      objs[i].queued.pop_front();
      objs[i].lastRead = t;
      Raise(i, DataEventOf(t));
      if (objs[i].autoDisable) {
        SetEnabled(i, 0);
        break;
      }
    }
    // What waits past the poll is bounded; the newest beyond it are dropped.
    std::size_t keep = 0, chars = 0;
    auto& q = objs[i].queued;
    while (keep < q.size() && keep < OrvaneHID::clsLKM260::kMaxQueuedDocuments &&
           chars + q[keep].first.size() <= OrvaneHID::clsLKM260::kMaxQueuedChars)
      chars += q[keep++].first.size();
    q.resize(keep);
    // A closed object is not polled again (a sink closed it).
    if (objs[i].open) target = i;
  }

  // Runs a member call as a client would; the result as text, for comparing
  // the calls made inside sinks.
  std::string Call(int i, Kind k, Boolean v) {
    switch (k) {
      case Kind::kOpen:
        return std::to_string(OpenDevice(i));
      case Kind::kClose:
        return std::to_string(CloseDevice(i));
      case Kind::kSetEnabled:
        SetEnabled(i, v);
        return std::to_string(objs[i].resultCode);
      case Kind::kSetAutoDisable:
        SetAutoDisable(i, v);
        return std::to_string(objs[i].resultCode);
      case Kind::kSetVisible:
        SetVisible(i, v);
        return std::to_string(objs[i].resultCode);
      case Kind::kClearInput:
        return std::to_string(ClearInput(i));
      case Kind::kLastReadSuccess:
        return std::to_string(LastReadSuccess(i, v));
      case Kind::kLastRead:
        return Narrow(LastRead(i));
      case Kind::kClearAndPump: {
        const std::int32_t r = ClearInput(i);
        if (target >= 0) Poll();
        return std::to_string(r);
      }
      default:
        return "";
    }
  }

 private:
  // Raised by object i; the planned sink call goes to the object it names.
  void Raise(int i, const Event& e) {
    objs[i].events.push_back(e);
    if (planUsed || plan.kind == Kind::kNone) return;
    if (plan.onClosed != (e.kind == Event::kClosed)) return;
    planUsed = true;
    nestedResults.push_back(Call(plan.obj, plan.kind, plan.value));
  }
};

}  // namespace robust
