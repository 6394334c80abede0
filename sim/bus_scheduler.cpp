// The simulated bus's virtual-time scheduler: what is due when (reports,
// babbling, unplugs and replugs, late cancels) and moving time on to it.
#include <algorithm>
#include <optional>

#include "sim/bus_state.h"

namespace OrvaneHID::sim {

namespace {
using platform::kStatusCancelled;
using platform::kStatusDeviceNotConnected;
}  // namespace

void SimulatedBus::Impl::DoUnplug(ReaderId id) {
  Reader& r = readers[id];
  // Cleared before the early return. If a due time stayed set on a reader that is already
  // unplugged, NextThing would keep returning it and Pump would not end.
  r.unplugAt.reset();
  if (!r.plugged) return;
  r.plugged = false;
  r.queue.clear();
  // The queued reports are gone, so the first batch after a replug must not wait behind them.
  r.lastDeviceReportAt.reset();
  r.onCancel.reset();
  for (auto& entry : objects) {
    File* f = entry.second.file.get();
    if (!f || (f->iface != r.read && f->iface != r.write)) continue;
    f->buffered.clear();
    CompleteAll(*f, kStatusDeviceNotConnected);
  }
  // Makes handles opened before the unplug stale for good: after a replug the reader is present
  // again, but their generation no longer matches.
  ++interfaces[r.read].generation;
  ++interfaces[r.write].generation;
}

void SimulatedBus::Impl::DoReplug(ReaderId id) {
  Reader& r = readers[id];
  r.replugAt.reset();
  if (r.plugged) return;
  r.plugged = true;
  r.model.PowerOn();
  // Babbling resumes from now. With an interval of 10, a next time of 100 and a replug at 500,
  // keeping the old time would release 41 reports at once.
  if (r.babbling) r.babbleNext = clock.NowMs();
}

void SimulatedBus::Impl::Schedule(ReaderId id, std::uint64_t at, Bytes bytes) {
  if (bytes.size() > kInputReportSize) bytes.resize(kInputReportSize);
  auto& q = readers[id].queue;
  // upper_bound puts the report behind those due at the same moment, so equal times keep their
  // sending order.
  auto pos = std::upper_bound(q.begin(), q.end(), at,
                              [](std::uint64_t t, const Scheduled& s) { return t < s.at; });
  q.insert(pos, Scheduled{at, std::move(bytes)});
}

void SimulatedBus::Impl::ScheduleAll(ReaderId id, const std::vector<InputReport>& reports,
                                     std::uint64_t now, std::uint32_t spacingMs) {
  if (reports.empty()) return;
  Reader& reader = readers[id];
  const std::uint64_t first = now + reports.front().offsetMs;
  // One shift moves the whole batch and keeps its inner gaps. At time 100, with offsets 10 and 30,
  // a last report at 140 and a spacing of 20, the first may not come before 160, so the shift is
  // 50 and the reports go at 160 and 180.
  std::uint64_t shift = 0;
  if (reader.lastDeviceReportAt && *reader.lastDeviceReportAt + spacingMs > first)
    shift = *reader.lastDeviceReportAt + spacingMs - first;
  for (const auto& r : reports) {
    const std::uint64_t at = now + r.offsetMs + shift;
    Schedule(id, at, r.bytes);
    reader.lastDeviceReportAt = at;
  }
}

std::optional<SimulatedBus::Impl::Next> SimulatedBus::Impl::NextThing() const {
  std::optional<Next> best;
  auto consider = [&best](std::uint64_t at, Happening kind, ReaderId r) {
    // Ties in time go to the lower Happening value, then to the lower reader id, because a later
    // equal candidate doesn't replace the best.
    if (!best || at < best->at || (at == best->at && kind < best->kind)) best = Next{at, kind, r};
  };
  for (ReaderId id = 0; id < readers.size(); ++id) {
    const Reader& r = readers[id];
    if (r.plugged && !r.queue.empty()) consider(r.queue.front().at, Happening::kReport, id);
    // An interval of 0 is left out because babbleNext would not move on and Pump would loop
    // forever.
    if (r.plugged && r.babbling && r.babbleInterval > 0)
      consider(r.babbleNext, Happening::kBabble, id);
    if (r.unplugAt) consider(*r.unplugAt, Happening::kUnplug, id);
    if (r.replugAt) consider(*r.replugAt, Happening::kReplug, id);
  }
  if (!orphans.empty()) consider(orphans.front().at, Happening::kLateCancel, 0);
  return best;
}

// Lets everything due by now happen, in time order.
void SimulatedBus::Impl::Pump() {
  const std::uint64_t now = clock.NowMs();
  // Asked afresh after every step, since one happening changes what follows: an unplug empties the
  // queue, a replug restarts babbling.
  while (auto next = NextThing()) {
    if (next->at > now) break;
    Reader& r = readers[next->reader];
    switch (next->kind) {
      case Happening::kReport: {
        Bytes report = std::move(r.queue.front().bytes);
        r.queue.pop_front();
        Arrive(next->reader, report);
        break;
      }
      case Happening::kBabble:
        // Steps from the due time, not from now, so a late Pump delivers every report it missed.
        r.babbleNext += r.babbleInterval;
        Arrive(next->reader, r.babble);
        break;
      case Happening::kUnplug:
        DoUnplug(next->reader);
        break;
      case Happening::kReplug:
        DoReplug(next->reader);
        break;
      case Happening::kLateCancel:
        Complete(orphans.front().read, kStatusCancelled, nullptr);
        orphans.pop_front();
        break;
    }
  }
}

// Moves time on to target; a real clock sleeps without holding the lock.
void SimulatedBus::Impl::AdvanceTo(std::uint64_t target, std::unique_lock<std::mutex>& lock) {
  if (virtualTime) {
    clock.WaitUntil(target);
  } else {
    // Other threads may change the bus during the sleep, so nothing read before this point may be
    // relied on after the lock is taken again.
    lock.unlock();
    clock.WaitUntil(target);
    lock.lock();
  }
  Pump();
}

}  // namespace OrvaneHID::sim
