// clsLKM260: the reader object.
//
// The object keeps only what it has done itself; the connection (the
// transport state) and the poll timer belong to the thread and are shared by
// every reader object created on it, each holding a reference to them.
#include "reader/clsLKM260.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/trace.h"
#include "timer/modTimer.h"
#include "transport/modHidAPIs.h"
#include "wire/document_framing.h"
#include "wire/timings.h"

namespace OrvaneHID {
namespace {

using wire::kClearInputMs;
using wire::kEnableReplyMs;
using wire::kPollIntervalMs;
using wire::kPollReadMs;
using wire::kShutDownDrainMs;

bool IsTrue(Boolean value) { return value != kFalse; }

bool IsLoneFS(const Text& text) { return text.size() == 1 && text[0] == framing::kFS; }

bool StartsFrame(const Text& text) {
  return text.size() >= 2 && text[0] == framing::kFS && text[1] == framing::kSTX;
}

// What was held, then the next read. The transport adds an LF after a CR that
// no LF follows, within one read; a CR that ended the held read gets it here,
// so that a document's text does not depend on where its reads ended.
Text Join(Text held, const Text& text) {
  if (!held.empty() && held.back() == L'\r' && !text.empty() && text[0] != L'\n')
    held.push_back(L'\n');
  return held + text;
}

// Opens the interfaces a search has just found. A connection the thread still
// holds then is dead: the search could not have opened the write interface of
// a reader that connection holds. Its poll target stops being polled first,
// because dropping the timer's reference may destroy that object, whose
// shutdown closes the thread's transport: it must not close the new handles.
bool OpenAfterSearch() {
  modTimer::StopPolling();
  return IsTrue(modHidAPIs::OpenHIDInterfaces());
}

// Objects whose last reference went on a thread other than their own, each
// waiting for its own thread to destroy it. Never freed themselves: they may
// still be used while the process ends.
std::mutex& LeftLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<clsLKM260*>& Left() {
  static auto* left = new std::vector<clsLKM260*>;
  return *left;
}

}  // namespace

clsLKM260::Ref clsLKM260::Create() { return Ref(new clsLKM260()); }

clsLKM260::clsLKM260() {
  DestroyLeftOnThisThread();
  mblnVisibleLightMode = kFalse;
  ResetProperties();
}

// The thread's connection goes with the object's reference to it, the last
// one of the thread discarding it.
clsLKM260::~clsLKM260() = default;

std::uint32_t clsLKM260::AddRef() { return ++refs_; }

std::uint32_t clsLKM260::Release() {
  const std::uint32_t left = --refs_;
  if (left != 0) return left;
  if (std::this_thread::get_id() == thread_)
    Destroy();
  else
    LeaveToOwnThread();
  return 0;
}

void clsLKM260::Destroy() {
  // Held high while destruction runs, so that a reference taken and dropped
  // again from inside it cannot start a second destruction.
  refs_ = std::numeric_limits<std::uint32_t>::max() / 2;
  Terminate();
  delete this;
}

// Destroyed here, the object would close this thread's transport and take
// its own thread's connection with it, leaving that thread a dangling one.
void clsLKM260::LeaveToOwnThread() {
  if (platform::trace::On())
    platform::trace::Line(
        "last reference released on another thread than the object's own: "
        "the object is kept until its own thread creates the next one");
  try {
    const std::lock_guard<std::mutex> hold(LeftLock());
    Left().push_back(this);
  } catch (...) {
    platform::trace::Caught("Release", "the object, which stays allocated for good");
  }
}

// Each new object destroys those its thread was left, which only it may.
void clsLKM260::DestroyLeftOnThisThread() {
  std::vector<clsLKM260*> mine;
  try {
    const std::lock_guard<std::mutex> hold(LeftLock());
    auto& left = Left();
    const auto own = [](const clsLKM260* o) { return o->thread_ == std::this_thread::get_id(); };
    std::copy_if(left.begin(), left.end(), std::back_inserter(mine), own);
    left.erase(std::remove_if(left.begin(), left.end(), own), left.end());
  } catch (...) {
    platform::trace::Caught("clsLKM260", "the destruction of the objects left to this thread");
    return;
  }
  // Outside the lock: destruction dispatches the thread's messages, whose
  // handlers may create objects.
  for (clsLKM260* object : mine) object->Destroy();
}

std::uint32_t clsLKM260::Advise(std::shared_ptr<ReaderEvents> sink) {
  if (!sink) return 0;
  if (nextCookie_ == 0) ++nextCookie_;
  const std::uint32_t cookie = nextCookie_++;
  sinks_.emplace_back(cookie, std::move(sink));
  return cookie;
}

bool clsLKM260::Unadvise(std::uint32_t cookie) {
  const auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const auto& entry) { return entry.first == cookie; });
  if (it == sinks_.end()) return false;
  sinks_.erase(it);
  return true;
}

// The sinks connected when the event starts, each while it is still connected.
// The copy keeps every sink alive through its call, even when it unadvises
// itself or another sink.
template <typename Call>
void clsLKM260::RaiseToSinks(const Call& call) {
  const auto snapshot = sinks_;
  for (const auto& held : snapshot) {
    // A named copy, not a structured binding: lambdas cannot capture those
    // before C++20, and clang refuses it.
    const std::uint32_t cookie = held.first;
    const bool connected = std::any_of(sinks_.begin(), sinks_.end(),
                                       [&](const auto& entry) { return entry.first == cookie; });
    if (!connected) continue;
    try {
      call(*held.second);
    } catch (...) {
      // A failing sink does not keep the event from the others.
      platform::trace::Caught("event sink", "the rest of that sink's handler");
    }
  }
}

void clsLKM260::RaiseDataEvent(const Text& text) {
  if (platform::trace::On())
    platform::trace::Linef("event DataEvent(%s) to %lu sinks",
                           platform::trace::Document(text).c_str(),
                           static_cast<unsigned long>(sinks_.size()));
  RaiseToSinks([&](ReaderEvents& sink) { sink.DataEvent(text); });
}

void clsLKM260::RaiseClosedEvent(std::int32_t code) {
  if (platform::trace::On())
    platform::trace::Linef("event ClosedEvent(%d) to %lu sinks", static_cast<int>(code),
                           static_cast<unsigned long>(sinks_.size()));
  RaiseToSinks([&](ReaderEvents& sink) { sink.ClosedEvent(code); });
}

void clsLKM260::ResetProperties() {
  mblnOpen = kFalse;
  mblnAutoDisable = kFalse;
  mstrLastRead.clear();
  mblnDeviceEnabled = kFalse;
  mlngResultCode = OPOS_SUCCESS;
  lastReadIncomplete_ = false;
  DiscardUndelivered();
}

// A document whose start is discarded here is not delivered later as a
// document of its own: the rest of it, when it comes, is discarded too.
void clsLKM260::DiscardUndelivered() {
  if (tail_ != Tail::kNone || (!held_.empty() && !IsLoneFS(held_))) tail_ = Tail::kDiscard;
  queued_.clear();
  held_.clear();
  beforeStrayFS_.clear();
}

void clsLKM260::ShutDown(std::int32_t code) {
  try {
    modTimer::StopPolling();
    if (IsTrue(modHidAPIs::GetReaderEnabled())) {
      modHidAPIs::SetReaderEnabled(kFalse);
      modHidAPIs::ReadData(kShutDownDrainMs);
    }
    modHidAPIs::CloseHIDInterfaces();
  } catch (...) {
    // The object is reset and the event raised all the same.
    platform::trace::Caught("ShutDown", "the rest of the close; the object is reset");
  }
  ResetProperties();
  if (code != 0) RaiseClosedEvent(code);
}

void clsLKM260::Terminate() {
  try {
    if (IsTrue(mblnOpen)) ShutDown(OPOS_SUCCESS);
  } catch (...) {
    platform::trace::Caught("Terminate", "the close at destruction");
  }
  try {
    platform::DispatchPendingMessages();
  } catch (...) {
    platform::trace::Caught("Terminate", "the dispatch of the pending messages");
  }
}

Boolean clsLKM260::GetVisibleLightMode() const { return mblnVisibleLightMode; }

void clsLKM260::SetVisibleLightMode(Boolean vblnNewValue) {
  if (!IsTrue(mblnOpen)) {
    mlngResultCode = OPOS_E_ILLEGAL;
    return;
  }
  modHidAPIs::SetLightMode(vblnNewValue);
  mblnVisibleLightMode = vblnNewValue;
  mlngResultCode = OPOS_SUCCESS;
}

Boolean clsLKM260::GetAutoDisable() const { return mblnAutoDisable; }

void clsLKM260::SetAutoDisable(Boolean vblnNewValue) {
  if (!IsTrue(mblnOpen)) {
    mlngResultCode = OPOS_E_ILLEGAL;
    return;
  }
  mlngResultCode = OPOS_SUCCESS;
  mblnAutoDisable = vblnNewValue;
}

std::int32_t clsLKM260::GetState() const { return IsTrue(mblnOpen) ? 0 : 1; }

std::int32_t clsLKM260::GetResultCode() const { return mlngResultCode; }

Text clsLKM260::GetLastRead() { return std::exchange(mstrLastRead, Text()); }

Boolean clsLKM260::GetDeviceEnabled() const { return mblnDeviceEnabled; }

void clsLKM260::SetDeviceEnabled(Boolean vblnNewValue) {
  // Exact comparison: a true other than -1 differs from the stored true.
  if (!IsTrue(mblnOpen) || vblnNewValue == mblnDeviceEnabled) {
    mlngResultCode = OPOS_E_ILLEGAL;
    return;
  }
  mlngResultCode = OPOS_SUCCESS;
  if (!IsTrue(vblnNewValue)) {
    // Polling goes on; the light mode setting is kept for the next enable.
    mblnDeviceEnabled = kFalse;
    modHidAPIs::SetLightMode(kFalse);
    modHidAPIs::SetReaderEnabled(kFalse);
    return;
  }
  modTimer::StopPolling();
  modHidAPIs::SetReaderEnabled(kTrue);
  modHidAPIs::SetLightMode(mblnVisibleLightMode);
  if (!IsTrue(modHidAPIs::GetDeviceReady())) modHidAPIs::ReadData(kEnableReplyMs);
  if (IsTrue(modHidAPIs::GetDeviceReady())) {
    mblnDeviceEnabled = kTrue;
  } else {
    // The host-enable flag stays set, so the next poll cycle finds the
    // reader lost and closes the object.
    mblnDeviceEnabled = kFalse;
    mlngResultCode = OPOS_E_FAILURE;
  }
  modTimer::StartPolling(this, kPollIntervalMs);
}

std::int32_t clsLKM260::OpenDevice() {
  std::int32_t result = OPOS_E_ILLEGAL;
  if (!IsTrue(mblnOpen)) {
    try {
      if (!IsTrue(modHidAPIs::FindReader())) {
        result = OPOS_E_NOEXIST;
      } else if (!OpenAfterSearch()) {
        result = OPOS_E_FAILURE;
      } else {
        modTimer::StartPolling(this, kPollIntervalMs);
        result = OPOS_SUCCESS;
      }
    } catch (...) {
      platform::trace::Caught("OpenDevice", "the open: the reader is closed again");
      ShutDown(OPOS_SUCCESS);
      result = OPOS_E_FAILURE;
    }
  }
  if (result == OPOS_SUCCESS) mblnOpen = kTrue;
  mlngResultCode = result;
  return result;
}

std::int32_t clsLKM260::CloseDevice() {
  ShutDown(OPOS_SUCCESS);
  mlngResultCode = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

std::int32_t clsLKM260::ClearInput() {
  if (!IsTrue(mblnOpen)) {
    mlngResultCode = OPOS_E_ILLEGAL;
    return OPOS_E_ILLEGAL;
  }
  // Each step runs even when an earlier one failed.
  try {
    modTimer::StopPolling();
  } catch (...) {
    platform::trace::Caught("ClearInput", "stopping the poll");
  }
  mstrLastRead.clear();
  lastReadIncomplete_ = false;
  DiscardUndelivered();
  try {
    // What is drained may end the rest of a discarded document.
    Text drained = modHidAPIs::ReadData(kClearInputMs);
    TakeTail(drained);
  } catch (...) {
    platform::trace::Caught("ClearInput", "the drain of the input");
  }
  try {
    modTimer::StartPolling(this, kPollIntervalMs);
  } catch (...) {
    platform::trace::Caught("ClearInput", "restarting the poll");
  }
  mlngResultCode = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

std::int32_t clsLKM260::LastReadSuccess(Boolean vblnSuccess) {
  if (IsTrue(mblnOpen)) {
    modHidAPIs::SignalReadResult(vblnSuccess);
    mlngResultCode = OPOS_SUCCESS;
  } else {
    mlngResultCode = OPOS_E_ILLEGAL;
  }
  return mlngResultCode;
}

void clsLKM260::PollDevice() {
  try {
    const bool ready = IsTrue(modHidAPIs::GetDeviceReady());
    const bool enabled = IsTrue(modHidAPIs::GetReaderEnabled());
    if (enabled && !ready) {
      // The reader is lost. Polling stays off.
      if (platform::trace::On()) platform::trace::Line("poll: the reader is lost; closing");
      ShutDown(OPOS_E_NOEXIST);
      return;
    }
    modTimer::StopPolling();
    const Text text = ReadForPoll();
    const bool enabledNow = IsTrue(mblnDeviceEnabled);
    if (platform::trace::On())
      platform::trace::Linef("poll: read %s, device ready %d, reader enabled %d, taken %d",
                             platform::trace::Document(text).c_str(),
                             IsTrue(modHidAPIs::GetDeviceReady()), enabled, enabledNow);
    if (!text.empty())
      TakeRead(text, enabledNow);
    else if (IsLoneFS(held_) && tail_ == Tail::kNone)
      SettleStrayFS();
    CutHeldAtBound();
    DeliverQueued();
    BoundQueued();
    // A sink may have closed the object; a closed object is not polled, or it
    // would stay polled, and alive, for good.
    if (IsTrue(mblnOpen)) modTimer::StartPolling(this, kPollIntervalMs);
  } catch (...) {
    // The cycle ends here, unpolled; ClearInput or an enable re-arms it.
    platform::trace::Caught("PollDevice", "the rest of the poll cycle, and its re-arm");
  }
}

void clsLKM260::StripFraming(Text& text) { framing::StripFraming(text); }

// The poll's read; with completeAtLeadOut_ it ends as the last document read
// is whole.
Text clsLKM260::ReadForPoll() {
  if (!completeAtLeadOut_) return modHidAPIs::ReadData(kPollReadMs);
  // It runs after every report: each looks only at what that report added.
  framing::FrameScanner scanner(held_, tail_ == Tail::kNone);
  return modHidAPIs::ReadData(
      kPollReadMs, [&scanner](const Text& soFar) { return scanner.EndsWithWholeDocument(soFar); });
}

// Cuts what was read into documents: the whole ones join the queue, the
// start of one still arriving is held for the next reads. Read while
// disabled, only the rest of a document whose start was read while enabled
// is taken, up to its lead-out; the rest of the read is dropped.
void clsLKM260::TakeRead(Text text, bool enabled) {
  if (IsLoneFS(held_) && tail_ == Tail::kNone) {
    if (enabled && text[0] == framing::kSTX) {
      // The FS was the first half of a lead-in: the piece before it is whole.
      if (!beforeStrayFS_.empty())
        queued_.push_back({std::exchange(beforeStrayFS_, Text()), false});
    } else if (!enabled || !beforeStrayFS_.empty()) {
      SettleStrayFS();
    }
  }
  if (!TakeTail(text)) return;
  if (!enabled) {
    Text joined = held_.empty() ? Text() : Join(std::exchange(held_, Text()), text);
    const std::size_t end = joined.empty() ? 0 : framing::EndOfFrame(joined);
    if (end == Text::npos) {
      Hold(std::move(joined), true);
      return;
    }
    if (end > 0) queued_.push_back({joined.substr(0, end), false});
    const std::size_t dropped = end > 0 ? joined.size() - end : text.size();
    if (dropped > 0 && platform::trace::On())
      platform::trace::Linef("poll: %lu characters read while disabled are dropped",
                             static_cast<unsigned long>(dropped));
    return;
  }
  const bool wasDocument = !held_.empty() && !IsLoneFS(held_);
  framing::Pieces pieces = framing::SplitDocuments(Join(std::exchange(held_, Text()), text));
  const bool continued = wasDocument && pieces.complete.empty();
  for (Text& piece : pieces.complete) queued_.push_back({std::move(piece), false});
  if (IsLoneFS(pieces.open) && !pieces.complete.empty()) {
    beforeStrayFS_ = std::move(queued_.back().text);
    queued_.pop_back();
  }
  Hold(std::move(pieces.open), continued);
}

// The rest of a cut document, at the start of text, is taken out of it:
// delivered incomplete, or discarded. False when nothing of text is left.
bool clsLKM260::TakeTail(Text& text) {
  if (tail_ == Tail::kNone) return !text.empty();
  const bool wasHeld = !held_.empty();
  Text joined = Join(std::exchange(held_, Text()), text);
  text.clear();
  const std::size_t end = framing::EndOfTail(joined);
  if (end == Text::npos) {
    Hold(std::move(joined), wasHeld);
    return false;
  }
  text = joined.substr(end);
  joined.resize(end);
  if (!joined.empty() && platform::trace::On())
    platform::trace::Linef("poll: the rest of a cut document, %lu characters, is %s",
                           static_cast<unsigned long>(joined.size()),
                           tail_ == Tail::kDeliver ? "delivered incomplete" : "discarded");
  if (!joined.empty() && tail_ == Tail::kDeliver) queued_.push_back({std::move(joined), true});
  tail_ = Tail::kNone;
  return !text.empty();
}

// A lone FS that did not become a lead-in goes back to the piece it followed,
// or, when the read held nothing else, comes as text of its own.
// A lone FS that no STX followed. After text outside any frame it stays with
// that text; after a document, or alone, it is a stray framing byte and is
// dropped, so that the document keeps its framing off and no event is
// made of it.
void clsLKM260::SettleStrayFS() {
  Text before = std::exchange(beforeStrayFS_, Text());
  Text fs = std::exchange(held_, Text());
  if (!before.empty() && !StartsFrame(before)) {
    queued_.push_back({before + fs, false});
    return;
  }
  if (platform::trace::On()) platform::trace::Line("poll: a stray FS is dropped");
  if (!before.empty()) queued_.push_back({std::move(before), false});
}

// A new document held starts its time bound at its lead-in's read.
void clsLKM260::Hold(Text text, bool sameDocument) {
  held_ = std::move(text);
  if (!held_.empty() && !sameDocument) heldSinceMs_ = platform::CurrentClock().NowMs();
}

// A reader that sends a lead-in and never its lead-out may hold only so
// much: beyond the bound, what is held is delivered as it is, and the rest of
// that document, when it comes, is delivered incomplete too.
void clsLKM260::CutHeldAtBound() {
  if (held_.empty() || (IsLoneFS(held_) && tail_ == Tail::kNone)) return;
  const std::uint64_t heldMs = platform::CurrentClock().NowMs() - heldSinceMs_;
  if (held_.size() <= kMaxHeldChars && heldMs < kMaxHeldMs) return;
  if (platform::trace::On())
    platform::trace::Linef(
        "poll: a document without its lead-out, %lu characters held for %llu ms, "
        "is delivered incomplete",
        static_cast<unsigned long>(held_.size()), static_cast<unsigned long long>(heldMs));
  queued_.push_back({std::exchange(held_, Text()), true});
  tail_ = Tail::kDeliver;
}

// What waits past the poll for the next enable is bounded; the documents
// beyond the bound are the newest, and are dropped.
void clsLKM260::BoundQueued() {
  std::size_t keep = 0, chars = 0;
  for (; keep < queued_.size() && keep < kMaxQueuedDocuments; ++keep) {
    if (chars + queued_[keep].text.size() > kMaxQueuedChars) break;
    chars += queued_[keep].text.size();
  }
  if (keep == queued_.size()) return;
  std::size_t droppedChars = 0;
  for (std::size_t i = keep; i < queued_.size(); ++i) droppedChars += queued_[i].text.size();
  if (platform::trace::On())
    platform::trace::Linef(
        "poll: %lu documents waiting (%lu characters) are beyond the bound of %lu documents "
        "and %lu characters: %lu documents read (%lu characters) are dropped",
        static_cast<unsigned long>(queued_.size()),
        static_cast<unsigned long>(chars + droppedChars),
        static_cast<unsigned long>(kMaxQueuedDocuments),
        static_cast<unsigned long>(kMaxQueuedChars),
        static_cast<unsigned long>(queued_.size() - keep),
        static_cast<unsigned long>(droppedChars));
  queued_.resize(keep);
}

// One document per DataEvent, in the order read. An automatic disable ends
// the delivery: the rest wait for the next enable. A sink that disables or
// closes the object ends it too.
void clsLKM260::DeliverQueued() {
  while (!queued_.empty() && IsTrue(mblnOpen) && IsTrue(mblnDeviceEnabled)) {
    ReadDocument document = std::move(queued_.front());
    queued_.pop_front();
    StripFraming(document.text);
    mstrLastRead = document.text;
    lastReadIncomplete_ = document.incomplete;
    RaiseDataEvent(document.text);
    // Read only now: the sink may have changed it.
    if (IsTrue(mblnAutoDisable)) {
      SetDeviceEnabled(kFalse);
      break;
    }
  }
}

}  // namespace OrvaneHID
