#include "reader/thread_connection.h"

#include "timer/modTimer.h"
#include "transport/modHidAPIs.h"

namespace OrvaneHID {

struct ThreadConnection::Held {
  // Members end in reverse order: the timer before the transport, since
  // dropping the timer's target may run that object's shutdown, which closes
  // the transport it still finds.
  modHidAPIs::ThreadTransport transport;
  modTimer::ThreadTimer timer;
};

ThreadConnection::ThreadConnection() : held_(std::make_unique<Held>()) {}
ThreadConnection::~ThreadConnection() = default;

namespace {

// A plain pointer, not an object: a thread-local object with a destructor
// hangs a thread at exit inside the Windows DLL. The last Ref frees it.
thread_local ThreadConnection* t_connection = nullptr;

}  // namespace

ThreadConnection::Ref::Ref() {
  if (!t_connection) t_connection = new ThreadConnection();
  c_ = t_connection;
  ++c_->refs_;
}

// A connection not the calling thread's is still its own thread's, which
// takes it up again with its next object (or never: a leak, not a thread
// left pointing at freed state).
ThreadConnection::Ref::~Ref() {
  if (!c_ || --c_->refs_ != 0 || t_connection != c_) return;
  t_connection = nullptr;
  delete c_;
}

std::uint32_t ThreadConnection::CurrentReferences() {
  return t_connection ? t_connection->refs_.load() : 0;
}

}  // namespace OrvaneHID
