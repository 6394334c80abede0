// The simulated bus as the HID platform: handles, events, share modes and
// overlapped records, as Windows keeps them (the state is in bus_state.h).
#include "sim/simulated_bus.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "platform/system_messages.h"
#include "sim/bus_state.h"

namespace OrvaneHID::sim {

namespace {

using platform::kStatusCancelled;
using platform::kStatusDeviceNotConnected;
using platform::kStatusPending;
using platform::kStatusSuccess;

constexpr std::uint32_t kErrorNoSuchDeviceInterface = 0xE000020B;

constexpr std::uint16_t kVersionNumber = 0x0100;

// The size test must come first: this form of std::equal reads as many characters from b as a has,
// so a shorter b would be read past its end.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The unsigned char parameters keep characters above 127 from reaching std::tolower as
           // negative values, for which its behaviour is undefined.
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// --- Impl: the object model's helpers.

// Counts the call and tells whether an armed fault fails it.
bool SimulatedBus::Impl::Faulted(Op op) {
  // The count goes up before the faults are searched, so the first call of an operation is number
  // 1 and a fault armed with call 3 fails the third. A call that a fault fails is counted too.
  const std::uint64_t n = ++calls[static_cast<std::size_t>(op)];
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op == op && it->call == n) {
      t_lastError = it->error;
      // The fault is spent once it fires. The return right after the erase matters, because the
      // iterator is no longer valid for the loop.
      faults.erase(it);
      return true;
    }
  }
  return false;
}

// Finishes one read: copies as much of the report as the caller's buffer holds, then fills in the
// record. With no report, as for a cancel, the byte count is 0. The buffer and record are the
// caller's own memory, reached through raw pointers, so both must still exist at this moment.
void SimulatedBus::Impl::Complete(PendingRead& p, std::uintptr_t status, const Bytes* report) {
  std::uint32_t n = 0;
  if (report) {
    n = static_cast<std::uint32_t>(std::min<std::size_t>(report->size(), p.size));
    std::copy_n(report->begin(), n, p.buffer);
  }
  p.ov->Internal = status;
  p.ov->InternalHigh = n;
  // Signalled last, so that whoever the event wakes finds the status and byte count already in the
  // record.
  Signal(p.event);
}

// Counts deliveries per reader, not per handle: one report handed to reads on two open files
// counts twice.
void SimulatedBus::Impl::CountRead(const File& f) {
  const Interface& i = interfaces[f.iface];
  if (!i.reader) return;
  Reader& r = readers[*i.reader];
  ++r.reportsRead;
  // A threshold of 0 means none is set. With a threshold of 3, the third delivery sets the unplug
  // time to the current moment, and clearing the threshold keeps later deliveries from moving that
  // time.
  if (r.unplugAtReportsRead && r.reportsRead >= r.unplugAtReportsRead) {
    r.unplugAtReportsRead = 0;
    r.unplugAt = clock.NowMs();
  }
}

// Hands buffered reports to the reads waiting for them.
void SimulatedBus::Impl::Service(File& f) {
  // Pairs the oldest waiting read with the oldest buffered report until one of the queues is
  // empty, so reports reach reads in the order they arrived.
  while (!f.pending.empty() && !f.buffered.empty()) {
    // Copied rather than referenced, because pop_front destroys the queue's element before
    // Complete uses it.
    PendingRead p = f.pending.front();
    f.pending.pop_front();
    Complete(p, kStatusSuccess, &f.buffered.front());
    f.buffered.pop_front();
    CountRead(f);
  }
}

// Gives each open file on the reader's input interface its own copy of the report, so one handle's
// reads do not take reports away from another. Files that are stale or were opened without read
// access get nothing.
void SimulatedBus::Impl::Arrive(ReaderId r, const Bytes& report) {
  const InterfaceId in = readers[r].read;
  for (auto& entry : objects) {
    File* f = entry.second.file.get();
    if (!f || f->iface != in || Stale(*f) || !(f->access & platform::kGenericRead)) continue;
    // A full buffer loses its oldest report and keeps the newest. The drop is counted per file, so
    // one arriving report can add more than 1 when several handles have fallen behind.
    if (f->buffered.size() == kInputBufferReports) {
      f->buffered.pop_front();
      ++readers[r].droppedReports;
    }
    f->buffered.push_back(report);
    Service(*f);
  }
}

// Ends the file's waiting reads, oldest first, with the given status and no data. Buffered reports
// stay where they are.
void SimulatedBus::Impl::CompleteAll(File& f, std::uintptr_t status) {
  while (!f.pending.empty()) {
    PendingRead p = f.pending.front();
    f.pending.pop_front();
    Complete(p, status, nullptr);
  }
}

// --- platform::HidPlatform -------------------------------------------------

std::uint32_t SimulatedBus::GetLastError() { return Impl::t_lastError; }

void SimulatedBus::SetLastError(std::uint32_t code) { Impl::t_lastError = code; }

void SimulatedBus::HidD_GetHidGuid(platform::Guid* guid) {
  if (guid) *guid = platform::kHidInterfaceClass;
}

Handle SimulatedBus::SetupDiGetClassDevsA(const platform::Guid* guid, std::uint32_t flags) {
  return Locked([&](Impl& m) -> Handle {
    if (m.Faulted(Op::kSetupDiGetClassDevs)) return platform::kInvalidHandle;
    m.Pump();
    auto set = std::make_shared<Impl::Set>();
    // A different class, or no class at all, still yields a valid handle, to an empty set; the
    // enumeration then ends at index 0. Without the present flag, interfaces that are not there
    // now are listed as well.
    if (guid && *guid == platform::kHidInterfaceClass) {
      for (InterfaceId i = 0; i < m.interfaces.size(); ++i)
        if (!(flags & platform::kDigcfPresent) || m.Present(m.interfaces[i]))
          set->members.push_back(i);
    }
    return m.NewHandle(Impl::Object{nullptr, nullptr, set});
  });
}

bool SimulatedBus::SetupDiEnumDeviceInterfaces(Handle set, const platform::Guid* guid,
                                               std::uint32_t index,
                                               platform::DeviceInterfaceData* data) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kSetupDiEnumDeviceInterfaces)) return false;
    Impl::Set* s = m.SetOf(set);
    if (!s) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!data || data->cbSize != sizeof(platform::DeviceInterfaceData))
      return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
    // Running past the last member is how a caller's loop over index 0, 1, 2 and so on finds its
    // end. Asking for another class ends the same way at once.
    if (!guid || !(*guid == platform::kHidInterfaceClass) || index >= s->members.size())
      return Impl::Fail(platform::kErrorNoMoreItems, false);
    data->InterfaceClassGuid = platform::kHidInterfaceClass;
    data->Flags = 1;  // active
    // Holds the interface's index plus one, so that 0 can mean a record that was not filled in
    // here: interface 0 is stored as 1, and the detail query subtracts the one again.
    data->Reserved = s->members[index] + 1;
    return true;
  });
}

// Meant to be called twice: first with no buffer and size 0, which fails with the
// insufficient-buffer error but reports the size needed, then with a buffer of that size. The data
// record must come from an enumeration of the same set.
bool SimulatedBus::SetupDiGetDeviceInterfaceDetailA(Handle set, platform::DeviceInterfaceData* data,
                                                    std::uint8_t* detail, std::uint32_t detailSize,
                                                    std::uint32_t* requiredSize) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kSetupDiGetDeviceInterfaceDetail)) return false;
    Impl::Set* s = m.SetOf(set);
    if (!s) return Impl::Fail(platform::kErrorInvalidHandle, false);
    // The zero test has to precede the search, since subtracting one from 0 would wrap around. The
    // search also refuses an interface that exists but is not in this set.
    if (!data || data->cbSize != sizeof(platform::DeviceInterfaceData) || data->Reserved == 0 ||
        std::find(s->members.begin(), s->members.end(), data->Reserved - 1) == s->members.end())
      return Impl::Fail(platform::kErrorInvalidParameter, false);
    const Impl::Interface& i = m.interfaces[data->Reserved - 1];
    if (i.vanish == Vanish::kBeforeSizeQuery) return Impl::Fail(kErrorNoSuchDeviceInterface, false);
    // The extra byte is for the path's terminating zero, which the copy below includes.
    const auto needed = static_cast<std::uint32_t>(platform::kDetailPathOffset + i.path.size() + 1);
    if (!detail) {
      if (detailSize != 0) return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
      if (requiredSize) *requiredSize = needed;
      return Impl::Fail(platform::kErrorInsufficientBuffer, false);
    }
    std::uint32_t recordSize = 0;
    std::memcpy(&recordSize, detail, sizeof(recordSize));
    if (detailSize < sizeof(recordSize) || recordSize != platform::kDetailRecordSize)
      return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
    // Checked after the size query has returned, so an interface set to vanish here still reports
    // its size and then fails when the path itself is asked for.
    if (i.vanish == Vanish::kBeforeDetailQuery)
      return Impl::Fail(kErrorNoSuchDeviceInterface, false);
    // Set before the size test so that a caller whose buffer is too small still learns how large
    // it must be.
    if (requiredSize) *requiredSize = needed;
    if (detailSize < needed) return Impl::Fail(platform::kErrorInsufficientBuffer, false);
    std::memcpy(detail + platform::kDetailPathOffset, i.path.c_str(), i.path.size() + 1);
    return true;
  });
}

bool SimulatedBus::GetInterfaceDeviceId(Handle set, platform::DeviceInterfaceData* data,
                                        std::string* id) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kGetInterfaceDeviceId)) return false;
    Impl::Set* s = m.SetOf(set);
    if (!s) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!data || !id || data->cbSize != sizeof(platform::DeviceInterfaceData) ||
        data->Reserved == 0 ||
        std::find(s->members.begin(), s->members.end(), data->Reserved - 1) == s->members.end())
      return Impl::Fail(platform::kErrorInvalidParameter, false);
    *id = m.interfaces[data->Reserved - 1].device;
    return true;
  });
}

bool SimulatedBus::SetupDiDestroyDeviceInfoList(Handle set) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kSetupDiDestroyDeviceInfoList)) return false;
    if (!m.SetOf(set)) return Impl::Fail(platform::kErrorInvalidHandle, false);
    m.objects.erase(set);
    return true;
  });
}

bool SimulatedBus::HidD_GetAttributes(Handle device, platform::HidAttributes* attributes) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kHidD_GetAttributes)) return false;
    m.Pump();
    Impl::File* f = m.FileOf(device);
    if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!attributes || attributes->Size != sizeof(platform::HidAttributes))
      return Impl::Fail(platform::kErrorInvalidParameter, false);
    // A handle that is still open but whose device has gone gives a different error from an
    // unknown handle, so callers can tell a disconnect from a bad handle.
    if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
    const Impl::Interface& i = m.interfaces[f->iface];
    attributes->VendorID = i.vendorId;
    attributes->ProductID = i.productId;
    attributes->VersionNumber = kVersionNumber;
    return true;
  });
}

Handle SimulatedBus::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                 platform::SecurityAttributes* security, std::uint32_t disposition,
                                 std::uint32_t flags) {
  return Locked([&](Impl& m) -> Handle {
    // Filled in before any check, so refused opens are recorded as well as successful ones. Every
    // return below goes through done, which adds the result; a new return path must do the same or
    // its open goes unrecorded.
    OpenRecord record{path ? path : "",
                      access,
                      share,
                      disposition,
                      flags,
                      security != nullptr,
                      security ? *security : platform::SecurityAttributes{},
                      platform::kInvalidHandle};
    auto done = [&](Handle h) {
      record.result = h;
      m.opens.push_back(record);
      return h;
    };
    if (m.Faulted(Op::kCreateFile)) return done(platform::kInvalidHandle);
    m.Pump();
    if (!path) return done(Impl::Fail(platform::kErrorInvalidParameter, platform::kInvalidHandle));
    if (disposition != platform::kOpenExisting)
      return done(Impl::Fail(platform::kErrorAccessDenied, platform::kInvalidHandle));
    InterfaceId id = 0;
    // Leaves id at the first present interface whose path matches, or at the interface count if
    // there is none. The test after the loop relies on that and checks the count before it
    // indexes.
    for (; id < m.interfaces.size(); ++id)
      if (m.Present(m.interfaces[id]) && EqualsIgnoringCase(m.interfaces[id].path, path)) break;
    if (id == m.interfaces.size() || m.interfaces[id].vanish == Vanish::kBeforeOpen)
      return done(Impl::Fail(platform::kErrorFileNotFound, platform::kInvalidHandle));
    if (!m.interfaces[id].openable)
      return done(Impl::Fail(platform::kErrorAccessDenied, platform::kInvalidHandle));

    const bool wantsRead = access & platform::kGenericRead;
    const bool wantsWrite = access & platform::kGenericWrite;
    // Sharing is checked both ways: the new access against what each earlier open shares, and each
    // earlier open's access against what the new one shares. If a file is open for reading, a new
    // open that shares only writing is refused, even when it asks for no access itself. Stale
    // files are skipped, so a handle left over from before a disconnect does not block a new open.
    for (const auto& entry : m.objects) {
      const Impl::File* f = entry.second.file.get();
      if (!f || f->iface != id || m.Stale(*f)) continue;
      const bool conflict =
          (wantsRead && !(f->share & platform::kFileShareRead)) ||
          (wantsWrite && !(f->share & platform::kFileShareWrite)) ||
          ((f->access & platform::kGenericRead) && !(share & platform::kFileShareRead)) ||
          ((f->access & platform::kGenericWrite) && !(share & platform::kFileShareWrite));
      if (conflict)
        return done(Impl::Fail(platform::kErrorSharingViolation, platform::kInvalidHandle));
    }
    auto file = std::make_shared<Impl::File>();
    file->iface = id;
    file->access = access;
    file->share = share;
    file->overlapped = (flags & platform::kFileFlagOverlapped) != 0;
    file->generation = m.interfaces[id].generation;
    return done(m.NewHandle(Impl::Object{file, nullptr, nullptr}));
  });
}

bool SimulatedBus::CloseHandle(Handle h) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kCloseHandle)) return false;
    // The pseudo handle of the current process: closing it does nothing.
    if (h == platform::kInvalidHandle) return true;
    auto it = m.objects.find(h);
    // Device information sets are refused here; they are released through
    // SetupDiDestroyDeviceInfoList.
    if (it == m.objects.end() || it->second.set)
      return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (Impl::File* f = it->second.file.get()) {
      const std::optional<ReaderId> r = m.ReaderOf(*f);
      const std::uint32_t delay = r ? m.readers[*r].closeCancelDelay : 0;
      // With no delay the waiting reads end as cancelled before the close returns. Otherwise they
      // become orphans due at a later time, and the caller's buffers and records must outlive the
      // close until then. After CompleteAll the loop below finds nothing to move.
      if (delay == 0) m.CompleteAll(*f, kStatusCancelled);
      const std::uint64_t at = clock_.NowMs() + delay;
      for (const Impl::PendingRead& p : f->pending) {
        // Keeps the orphans sorted by due time, with equal times in the order they were added: a
        // read due at 150 goes after those already due at 150 and before one due at 160.
        const auto pos =
            std::upper_bound(m.orphans.begin(), m.orphans.end(), at,
                             [](std::uint64_t t, const Impl::Orphan& o) { return t < o.at; });
        m.orphans.insert(pos, {at, p});
      }
      // A synchronous read may still hold this file after its handle is gone, so the moved reads
      // must not stay in its queue as well.
      f->pending.clear();
    }
    m.objects.erase(it);
    return true;
  });
}

Handle SimulatedBus::CreateEventA(platform::SecurityAttributes* security, bool manualReset,
                                  bool initialState, const char* name) {
  return Locked([&](Impl& m) -> Handle {
    EventRecord record{security != nullptr,
                       security ? *security : platform::SecurityAttributes{},
                       manualReset,
                       initialState,
                       name != nullptr,
                       name ? name : "",
                       0};
    auto done = [&](Handle h) {
      record.result = h;
      m.eventCreations.push_back(record);
      return h;
    };
    // Failure is reported as 0, unlike CreateFileA, which returns the invalid handle value.
    if (m.Faulted(Op::kCreateEvent)) return done(0);
    if (name) {
      auto found = m.eventNames.find(name);
      if (found != m.eventNames.end()) {
        // The name table does not keep an event alive: once nothing else holds the event, the lock
        // fails and the name gets a new one. A read in progress counts as a holder, since it
        // shares ownership of its event.
        if (auto existing = found->second.lock()) {
          const Handle h = m.NewHandle(Impl::Object{nullptr, existing, nullptr});
          // The handle is usable although the last error is set. The existing event keeps its own
          // reset mode and current state; the arguments of this call are ignored.
          return done(Impl::Fail(platform::kErrorAlreadyExists, h));
        }
      }
    }
    auto event = std::make_shared<Impl::Event>(Impl::Event{manualReset, initialState});
    if (name) m.eventNames[name] = event;
    // Cleared so that a caller who checks the last error after a successful call can tell a new
    // event from an existing one.
    Impl::t_lastError = platform::kErrorSuccess;
    return done(m.NewHandle(Impl::Object{nullptr, event, nullptr}));
  });
}

bool SimulatedBus::ResetEvent(Handle event) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kResetEvent)) return false;
    auto e = m.EventOf(event);
    if (!e) return Impl::Fail(platform::kErrorInvalidHandle, false);
    e->signalled = false;
    return true;
  });
}

bool SimulatedBus::ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                            Overlapped* overlapped) {
  return Locked([&](Impl& m, std::unique_lock<std::mutex>& lock) -> bool {
    // Zeroed before any check, so no failure leaves an old count with the caller.
    if (read) *read = 0;
    if (m.Faulted(Op::kReadFile)) return false;
    m.Pump();
    Impl::File* f = m.FileOf(file);
    if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!(f->access & platform::kGenericRead))
      return Impl::Fail(platform::kErrorAccessDenied, false);
    if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
    const Impl::Interface& i = m.interfaces[f->iface];
    if (i.number == 1)
      return Impl::Fail(platform::kErrorInvalidFunction, false);  // no input reports
    if (!buffer || size < kInputReportSize)
      return Impl::Fail(platform::kErrorInvalidUserBuffer, false);
    if (f->overlapped && !overlapped) return Impl::Fail(platform::kErrorInvalidParameter, false);

    std::shared_ptr<Impl::Event> event;
    if (overlapped && overlapped->hEvent) {
      event = m.EventOf(overlapped->hEvent);
      if (!event) return Impl::Fail(platform::kErrorInvalidHandle, false);
      // Reset before a report can be delivered below. An old signal would otherwise look like this
      // read's completion, and a later reset would erase the signal of a read that completes at
      // once.
      event->signalled = false;
    }
    if (i.reader) {
      Impl::Reader& r = m.readers[*i.reader];
      // With an interval of 0 the reader produces a report for each read. It is buffered first and
      // handed over by Service below, behind any reports that were already waiting.
      if (r.babbling && r.babbleInterval == 0) m.Arrive(*i.reader, r.babble);
    }
    // Stands in for the record when a synchronous caller passes none. It lives on this call's
    // stack, so no queue entry may still point to it after the return.
    Overlapped local{};
    Overlapped* ov = overlapped ? overlapped : &local;
    f->pending.push_back({ov, static_cast<std::uint8_t*>(buffer), size, event});
    // Must be set before Service, which may complete the read immediately; setting it afterwards
    // would overwrite the final status.
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
    m.Service(*f);
    if (ov->Internal == kStatusPending && !f->overlapped) {
      // A synchronous read blocks until a report comes; the file stays alive
      // even if another thread closes its handle meanwhile.
      const std::shared_ptr<Impl::File> self = m.objects.at(file).file;
      m.WaitFor([ov] { return ov->Internal != kStatusPending; }, std::nullopt, lock);
      // The wait ended without a completion, so the read is taken out of the queue by its record's
      // address. Left there, a later report would be written through pointers to a finished call.
      if (ov->Internal == kStatusPending) {
        auto& q = self->pending;
        q.erase(std::remove_if(q.begin(), q.end(),
                               [ov](const Impl::PendingRead& p) { return p.ov == ov; }),
                q.end());
        return Impl::Fail(platform::kErrorIoIncomplete, false);
      }
    }
    // The normal outcome of an overlapped read with no report waiting: it returns false with the
    // pending error, and the result is fetched later through the event and GetOverlappedResult. If
    // a report was already buffered, the call succeeds directly with the event signalled too.
    if (ov->Internal == kStatusPending) return Impl::Fail(platform::kErrorIoPending, false);
    if (read) *read = static_cast<std::uint32_t>(ov->InternalHigh);
    if (ov->Internal != kStatusSuccess)
      return Impl::Fail(platform::ErrorFromStatus(ov->Internal), false);
    return true;
  });
}

// Writes finish within the call, even on an overlapped handle: the record is filled in with
// success and its event signalled before the return, so callers see no pending write.
bool SimulatedBus::WriteFile(Handle file, const void* buffer, std::uint32_t size,
                             std::uint32_t* written, Overlapped* overlapped) {
  return Locked([&](Impl& m) -> bool {
    if (written) *written = 0;
    if (m.Faulted(Op::kWriteFile)) return false;
    m.Pump();
    Impl::File* f = m.FileOf(file);
    if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!(f->access & platform::kGenericWrite))
      return Impl::Fail(platform::kErrorAccessDenied, false);
    if (m.Stale(*f)) return Impl::Fail(platform::kErrorDeviceNotConnected, false);
    const Impl::Interface& i = m.interfaces[f->iface];
    if (i.number == 0)
      return Impl::Fail(platform::kErrorInvalidFunction, false);  // no output reports
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (i.reader) {
      // Stricter than the device model, which silently ignores a malformed report: here the write
      // fails, and the report is neither logged nor passed to the model.
      if (!bytes || size != kOutputReportSize || bytes[0] != kOutputReportId)
        return Impl::Fail(platform::kErrorInvalidParameter, false);
      Impl::Reader& r = m.readers[*i.reader];
      // Read once, so the log entry, the model and the schedule agree on the moment from which the
      // reply offsets count.
      const std::uint64_t now = clock_.NowMs();
      r.outputs.push_back({now, Bytes(bytes, bytes + size)});
      m.ScheduleAll(*i.reader, r.model.OnOutputReport(bytes, size, now), now, kInterruptIntervalMs);
    }
    if (written) *written = size;
    if (overlapped) {
      overlapped->Internal = kStatusSuccess;
      overlapped->InternalHigh = size;
      if (overlapped->hEvent) Impl::Signal(m.EventOf(overlapped->hEvent));
    }
    return true;
  });
}

std::uint32_t SimulatedBus::WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
  return Locked([&](Impl& m, std::unique_lock<std::mutex>& lock) -> std::uint32_t {
    if (m.Faulted(Op::kWaitForSingleObject)) return platform::kWaitFailed;
    // Only events can be waited on; a file handle fails here. The shared pointer keeps the event
    // alive if another thread closes its handle during the wait.
    auto e = m.EventOf(object);
    if (!e) return Impl::Fail(platform::kErrorInvalidHandle, platform::kWaitFailed);
    std::optional<std::uint64_t> deadline;
    // Turned into an absolute time once. With 0 milliseconds the deadline is the present moment,
    // which makes the call a poll.
    if (milliseconds != platform::kInfinite) deadline = clock_.NowMs() + milliseconds;
    // An ended wait means a timeout if there was a deadline. A wait without one has no timeout to
    // report, so it counts as failed.
    if (!m.WaitFor([&e] { return e->signalled; }, deadline, lock))
      return deadline ? platform::kWaitTimeout : platform::kWaitFailed;
    // An auto-reset event is used up by the wait it satisfies, so one signal releases one waiter.
    // A manual-reset event stays signalled until ResetEvent.
    if (!e->manual) e->signalled = false;
    return platform::kWaitObject0;
  });
}

bool SimulatedBus::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                       std::uint32_t* transferred, bool wait) {
  return Locked([&](Impl& m, std::unique_lock<std::mutex>& lock) -> bool {
    if (m.Faulted(Op::kGetOverlappedResult)) return false;
    m.Pump();
    Impl::File* f = m.FileOf(file);
    if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
    if (!overlapped) return Impl::Fail(platform::kErrorInvalidParameter, false);
    // A record that is already complete skips this block and is answered from its own fields, so
    // the result can be fetched repeatedly.
    if (overlapped->Internal == kStatusPending) {
      if (!wait) return Impl::Fail(platform::kErrorIoIncomplete, false);
      if (!m.HasPending(*f, overlapped)) {
        // Nothing will ever complete this record: the system would hang here.
        ++m.endlessWaits;
        return Impl::Fail(platform::kErrorIoIncomplete, false);
      }
      auto done = [overlapped] { return overlapped->Internal != kStatusPending; };
      if (!m.WaitFor(done, std::nullopt, lock))
        return Impl::Fail(platform::kErrorIoIncomplete, false);
    }
    // Set for failed reads too; a cancelled one gives 0 bytes, as Complete left it.
    if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
    if (overlapped->Internal != kStatusSuccess)
      return Impl::Fail(platform::ErrorFromStatus(overlapped->Internal), false);
    return true;
  });
}

// Ends every waiting read on this file, and succeeds even if there are none. A read may still
// finish with data during the call, so callers must look at each record's result rather than
// assume it was cancelled.
bool SimulatedBus::CancelIo(Handle file) {
  return Locked([&](Impl& m) -> bool {
    if (m.Faulted(Op::kCancelIo)) return false;
    m.Pump();
    Impl::File* f = m.FileOf(file);
    if (!f) return Impl::Fail(platform::kErrorInvalidHandle, false);
    // A report armed for this moment arrives before the cancel takes effect.
    const std::optional<ReaderId> r = m.ReaderOf(*f);
    if (r && !f->pending.empty() && m.readers[*r].onCancel) {
      // Taken out and cleared before delivery, so the report arrives for one cancel only. It
      // completes the oldest waiting read with success; CompleteAll then cancels those that
      // remain.
      const Bytes late = std::move(*m.readers[*r].onCancel);
      m.readers[*r].onCancel.reset();
      m.Arrive(*r, late);
    }
    m.CompleteAll(*f, kStatusCancelled);
    return true;
  });
}

std::uint32_t SimulatedBus::FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                           std::uint32_t size) {
  return Locked([&](Impl& m) -> std::uint32_t {
    if (m.Faulted(Op::kFormatMessage)) return 0;
    std::uint32_t error = 0;
    const std::uint32_t n = platform::FormatSystemMessage(flags, code, buffer, size, &error);
    // A length of 0 means no text was produced, and the formatter's error becomes the last error.
    return n ? n : Impl::Fail(error, 0u);
  });
}

}  // namespace OrvaneHID::sim
