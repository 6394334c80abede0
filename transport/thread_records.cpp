// The read-lifetime engine's records and holders: the thread's holder, the
// records let go (freed, or kept for good while the system may still complete
// into them), and the retiring of a record whose read outlived its close.
// Holds no procedure of the transport's contract beyond the state's owner
// (ThreadTransport, ThreadState, DiscardThreadState).
#include "transport/thread_records.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/trace.h"
#include "transport/handles.h"

namespace OrvaneHID::modHidAPIs {

using platform::Handle;

namespace detail {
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

}  // namespace

ThreadRecord& Record() { return Holder().Record(); }

void RetireRecordOfClosedRead() {
  auto fresh = std::make_unique<ThreadRecord>();
  fresh->state = Record().state;
  fresh->state.mudtReadOverlapped = platform::Overlapped{};
  LetGo(Holder().Replace(fresh.release()));
}

}  // namespace detail

using detail::CloseFound;
using detail::LetGo;
using detail::Platform;
using detail::Record;
using detail::t_holder;
using detail::t_ownHolder;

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
}  // namespace OrvaneHID::modHidAPIs
