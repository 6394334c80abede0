// clsLKM260: the reader object. Held by the tests of tests/reader/ (members,
// poll cycle, documents, lifetime) and, through the COM server, tests/wine/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "OrvaneHID/common/orvane_types.h"
#include "OrvaneHID/reader/thread_connection.h"
#include "OrvaneHID/timer/poll_target.h"

namespace OrvaneHID {

// The automation boolean for a C++ truth value: true is -1, never 1, so that
// it compares equal to what the object stores.
constexpr Boolean ToBoolean(bool value) { return value ? kTrue : kFalse; }

// What a client implements to receive the object's events. Both are raised
// synchronously, on the object's thread, to every connected sink; a sink may
// call any member of the object from inside them. A sink overrides the events
// it wants. An exception that a sink throws is dropped, and the other sinks
// still get the event.
class ReaderEvents {
 public:
  virtual ~ReaderEvents() = default;
  // A scanned document's text, lead-in and lead-out removed.
  virtual void DataEvent(const Text& /*vstrData*/) {}
  // The object has closed itself; 109 means the reader was lost.
  virtual void ClosedEvent(std::int32_t /*vlngCode*/) {}
};

// A sink made of two callables, for clients that prefer lambdas:
//   reader->Advise(std::make_shared<ReaderEventHandlers>(
//       [](const Text& text) { ... }, [](std::int32_t code) { ... }));
class ReaderEventHandlers final : public ReaderEvents {
 public:
  using DataHandler = std::function<void(const Text&)>;
  using ClosedHandler = std::function<void(std::int32_t)>;
  explicit ReaderEventHandlers(DataHandler onData, ClosedHandler onClosed = nullptr)
      : onData_(std::move(onData)), onClosed_(std::move(onClosed)) {}
  void DataEvent(const Text& vstrData) override {
    if (onData_) onData_(vstrData);
  }
  void ClosedEvent(std::int32_t vlngCode) override {
    if (onClosed_) onClosed_(vlngCode);
  }

 private:
  DataHandler onData_;
  ClosedHandler onClosed_;
};

// A client creates one, opens the reader, enables it and receives each
// scanned document through DataEvent (and once through LastRead). Every
// member runs on the creating thread; the object polls the reader from that
// thread's message loop, so the client must pump messages (on Windows its
// ordinary message loop, on Linux platform::RunMessageLoopFor/Until).
//
// Lifetime is reference counted: Create() hands out the first reference,
// and while polling is armed the poll timer holds one more, so an open object
// that its client released goes on being polled. A thread closes its open
// objects before it ends; the last object of a thread to go takes the
// thread's connection and poll timer state with it. AddRef and Release may
// come from any thread; a last reference released on a thread other than the
// object's own leaves the object to its own thread, which destroys it when it
// next creates an object (or never, if it creates none: a leak rather than
// that thread's state torn down from another).
//
//   auto reader = OrvaneHID::clsLKM260::Create();
//   reader->Advise(std::make_shared<OrvaneHID::ReaderEventHandlers>(
//       [&](const OrvaneHID::Text& text) { ...; reader->LastReadSuccess(OrvaneHID::kTrue); }));
//   if (reader->OpenDevice() == OrvaneHID::OPOS_SUCCESS) {
//     reader->SetDeviceEnabled(OrvaneHID::kTrue);
//     platform::RunMessageLoopUntil([&] { return done; }, platform::kWaitForever);
//     reader->CloseDevice();
//   }
class clsLKM260 : public modTimer::PollTarget {
 public:
  // A counted reference.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(clsLKM260* p) : p_(p) {}  // adopts a reference
    Ref(const Ref& o) : p_(o.p_) {
      if (p_) p_->AddRef();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(p_, o.p_);
      return *this;
    }
    ~Ref() {
      if (p_) p_->Release();
    }
    clsLKM260* operator->() const { return p_; }
    clsLKM260& operator*() const { return *p_; }
    clsLKM260* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

   private:
    clsLKM260* p_ = nullptr;
  };

  static Ref Create();

  std::uint32_t AddRef();
  std::uint32_t Release();

  // Event sinks. Advise returns a non-zero cookie for Unadvise (0 for no
  // sink). A sink unadvised while an event is being raised gets no more of it.
  std::uint32_t Advise(std::shared_ptr<ReaderEvents> sink);
  bool Unadvise(std::uint32_t cookie);

  // The members of the default interface, in its order.
  Boolean GetVisibleLightMode() const;
  void SetVisibleLightMode(Boolean vblnNewValue);
  Boolean GetAutoDisable() const;
  void SetAutoDisable(Boolean vblnNewValue);
  std::int32_t GetState() const;
  std::int32_t GetResultCode() const;
  Text GetLastRead();
  Boolean GetDeviceEnabled() const;
  void SetDeviceEnabled(Boolean vblnNewValue);
  std::int32_t OpenDevice();
  std::int32_t CloseDevice();
  std::int32_t ClearInput();
  std::int32_t LastReadSuccess(Boolean vblnSuccess);

  // Removes the reader's lead-in (FS STX) and lead-out (ETX GS).
  static void StripFraming(Text& text);

  // Of the C++ object only, not of its automation interface.
  //
  // With it set, a poll's read ends as soon as the text read is whole (the
  // lead-out of its last document came) instead of after 100 ms of silence,
  // so each document reaches DataEvent as it ends. Off by default; kept
  // across a close.
  void SetCompleteAtLeadOut(bool value) { completeAtLeadOut_ = value; }
  bool GetCompleteAtLeadOut() const { return completeAtLeadOut_; }
  // True while, and after, a DataEvent whose text was cut short: a document
  // whose lead-out did not come within kMaxHeldChars or kMaxHeldMs, or the
  // rest of one, up to its lead-out, that came after the cut. Reset with
  // LastRead by ClearInput and a close.
  bool LastReadIncomplete() const { return lastReadIncomplete_; }

  // The most a document still arriving (its lead-in read, its lead-out not)
  // is held for joining: characters, and milliseconds since its lead-in was
  // read. Beyond either, what is held is delivered as it is, incomplete.
  static constexpr std::size_t kMaxHeldChars = 256 * 1024;
  static constexpr std::uint64_t kMaxHeldMs = 10000;
  // The most documents, and characters, that wait past a poll for the next
  // enable (with AutoDisable). Documents read beyond either are dropped, the
  // newest first, with a trace: those waiting are the ones scanned first.
  static constexpr std::size_t kMaxQueuedDocuments = 1024;
  static constexpr std::size_t kMaxQueuedChars = 1024 * 1024;

 protected:
  // The text GetLastRead would return, left in place: a caller that must
  // convert it first empties it with GetLastRead only once that succeeded.
  const Text& PendingLastRead() const { return mstrLastRead; }

  clsLKM260();
  // Destruction's steps (close without an event, one message dispatch) run in
  // Release, before the object is deleted.
  virtual ~clsLKM260();

 private:
  // The poll cycle; only the poll timer calls it, through PollTarget.
  void PollDevice() override;
  void AddRefPollTarget() override { AddRef(); }
  void ReleasePollTarget() override { Release(); }

  void ResetProperties();
  void ShutDown(std::int32_t code);
  void Terminate();
  void Destroy();
  void LeaveToOwnThread();
  static void DestroyLeftOnThisThread();
  template <typename Call>
  void RaiseToSinks(const Call& call);
  void RaiseDataEvent(const Text& text);
  void RaiseClosedEvent(std::int32_t code);
  Text ReadForPoll();
  void TakeRead(Text text, bool enabled);
  bool TakeTail(Text& text);
  void SettleStrayFS();
  void Hold(Text text, bool sameDocument);
  void CutHeldAtBound();
  void DeliverQueued();
  void BoundQueued();
  void DiscardUndelivered();

  // A document read and not yet delivered.
  struct ReadDocument {
    Text text;  // framing still on
    bool incomplete = false;
  };

  // Held from construction to destruction: the thread's transport and timer
  // state live while any reader object of the thread does.
  ThreadConnection::Ref connection_;
  const std::thread::id thread_ = std::this_thread::get_id();
  std::atomic<std::uint32_t> refs_{1};
  std::uint32_t nextCookie_ = 1;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<ReaderEvents>>> sinks_;

  Boolean mblnOpen = kFalse;
  Boolean mblnDeviceEnabled = kFalse;
  Boolean mblnAutoDisable = kFalse;
  Text mstrLastRead;
  Boolean mblnVisibleLightMode = kFalse;
  std::int32_t mlngResultCode = OPOS_SUCCESS;

  // Documents read and waiting for delivery, in order: those of one read
  // after the first, held over an automatic disable until the next enable.
  std::deque<ReadDocument> queued_;
  // The start of a document whose lead-out has not come yet, joined with the
  // next reads, and when its lead-in was read.
  Text held_;
  std::uint64_t heldSinceMs_ = 0;
  // After a document was cut (at a bound, or its start discarded by
  // ClearInput or a close), the text up to its lead-out (or the next lead-in)
  // is still that document's: delivered incomplete, or discarded. held_ then
  // holds that tail.
  enum class Tail { kNone, kDeliver, kDiscard };
  Tail tail_ = Tail::kNone;
  // A read that ended in a lone FS: the FS (held_) may be the first half of
  // the next read's lead-in, or belong to the piece before it, held back here
  // until the next poll tells which.
  Text beforeStrayFS_;
  bool completeAtLeadOut_ = false;
  bool lastReadIncomplete_ = false;
};

}  // namespace OrvaneHID
