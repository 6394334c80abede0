// The records of the transport's state and who holds them: the thread's
// record with its overlapped read, the holder that owns it, and the records
// kept for good because their read never completed. Internal to the
// transport; the procedures reach their record only through here.
// tests/transport/faults_test.cpp holds their behaviour.
#pragma once

#include "transport/modHidAPIs.h"
#include "transport/overlapped_read.h"

namespace OrvaneHID::modHidAPIs {

// The state record plus its read. The buffer lives as long as the record, so
// a read that could not be cancelled can never write into released memory.
struct ThreadRecord {
  TransportState state;
  detail::OverlappedRead read{state};
};

namespace detail {

// The calling thread's record, created all zero on first use, under the
// thread's holder (one the module makes itself when the thread has none).
ThreadRecord& Record();

// The thread's record still belongs to the read of a closed handle after the
// close's wait: the thread goes on with a fresh record that holds the same
// state but no read event (the next open creates one), so the next
// connection's reads do not wait for the old read, and the old record is let
// go (kept for good).
void RetireRecordOfClosedRead();

}  // namespace detail
}  // namespace OrvaneHID::modHidAPIs
