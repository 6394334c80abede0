// The simulated bus's test-control API: readers and other interfaces, scans,
// unplugs, faults, and what the bus saw (calls, opens, output reports).
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sim/bus_state.h"
#include "wire/reader_identity.h"

namespace OrvaneHID::sim {

namespace {
using platform::kStatusDeviceNotConnected;

// The device instance part of a path (between its second and third '#'), or
// the whole path when it has none; the system ignores case in both.
std::string InstanceOfPath(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t first = path.find('#');
  const std::size_t second = first == std::string::npos ? first : path.find('#', first + 1);
  const std::size_t third = second == std::string::npos ? second : path.find('#', second + 1);
  if (third == std::string::npos) return path;
  return path.substr(second + 1, third - second - 1);
}
}  // namespace

const char* OpName(Op op) {
  static const char* const kNames[] = {"SetupDiGetClassDevs",
                                       "SetupDiEnumDeviceInterfaces",
                                       "SetupDiGetDeviceInterfaceDetail",
                                       "SetupDiDestroyDeviceInfoList",
                                       "HidD_GetAttributes",
                                       "CreateFile",
                                       "CloseHandle",
                                       "CreateEvent",
                                       "ResetEvent",
                                       "ReadFile",
                                       "WriteFile",
                                       "WaitForSingleObject",
                                       "GetOverlappedResult",
                                       "CancelIo",
                                       "FormatMessage",
                                       "GetInterfaceDeviceId"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<std::size_t>(Op::kCount),
                "one name per operation");
  const auto i = static_cast<std::size_t>(op);
  return i < static_cast<std::size_t>(Op::kCount) ? kNames[i] : "?";
}

// Builds a device path in the form Windows gives HID interfaces, with ids as four lower-case hex
// digits. For ids 0x1234 and 0xABCD, interface 1 and instance "7&x&0", the middle part is
// "vid_1234&pid_abcd&mi_01#7&x&0&0000". A negative interface number leaves the "&mi_" part out, as
// for a device with a single interface.
std::string HidDevicePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                          const std::string& instance) {
  char ids[48];
  if (interfaceNumber >= 0)
    std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x&mi_%02d", vendorId, productId,
                  interfaceNumber);
  else
    std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", vendorId, productId);
  return std::string("\\\\?\\hid#") + ids + "#" + instance + "&0000#" +
         platform::kHidInterfaceClassText;
}

ReaderConfig::ReaderConfig()
    : vendorId(OrvaneHID::kReaderVendorId), productId(OrvaneHID::kReaderProductId) {}

// Impl holds the clock by reference, so the clock must outlive the bus.
SimulatedBus::SimulatedBus(platform::Clock& clock)
    : impl_(std::make_unique<Impl>(clock)), clock_(clock) {}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to destroy it.
SimulatedBus::~SimulatedBus() = default;

std::uint64_t SimulatedBus::NowMs() {
  return Locked([&](Impl&) { return clock_.NowMs(); });
}

ReaderId SimulatedBus::AddReader(const ReaderConfig& config) {
  return Locked([&](Impl& m) -> ReaderId {
    const ReaderId id = m.readers.size();
    char instance[32];
    std::snprintf(instance, sizeof(instance), "7&%08x&0",
                  static_cast<unsigned>(0x1a2b3c4du + 0x11111111u * id));
    const std::string inst = config.instance.empty() ? instance : config.instance;
    Impl::Reader r;
    r.model.SetInputReports(config.inputReports);
    Impl::Interface in;
    in.device = inst;
    in.path = config.readPath.empty() ? HidDevicePath(config.vendorId, config.productId, 0, inst)
                                      : config.readPath;
    in.vendorId = config.vendorId;
    in.productId = config.productId;
    in.reader = id;
    in.number = 0;
    Impl::Interface out = in;
    out.path = config.writePath.empty() ? HidDevicePath(config.vendorId, config.productId, 1, inst)
                                        : config.writePath;
    out.number = 1;
    r.read = m.interfaces.size();
    m.interfaces.push_back(in);
    r.write = m.interfaces.size();
    m.interfaces.push_back(out);
    m.readers.push_back(std::move(r));
    return id;
  });
}

InterfaceId SimulatedBus::AddInterface(const InterfaceConfig& config) {
  return Locked([&](Impl& m) -> InterfaceId {
    Impl::Interface i;
    i.path = config.path;
    i.vendorId = config.vendorId;
    i.productId = config.productId;
    i.openable = config.openable;
    i.vanish = config.vanish;
    i.device = config.device.empty() ? InstanceOfPath(config.path) : config.device;
    m.interfaces.push_back(i);
    return m.interfaces.size() - 1;
  });
}

void SimulatedBus::SetInterfacePresent(InterfaceId id, bool present) {
  return Locked([&](Impl& m) {
    Impl::Interface& i = m.interfaces.at(id);
    // The presence of a reader's interface follows whether the reader is plugged in, so for those
    // this call does nothing; Unplug and Replug are the way to change it.
    if (i.reader) return;
    if (i.present && !present) {
      // Raised when the interface goes away, not when it returns, so a handle opened before the
      // removal stays stale even after the interface is present again.
      ++i.generation;
      for (auto& entry : m.objects) {
        Impl::File* f = entry.second.file.get();
        if (f && f->iface == id) m.CompleteAll(*f, kStatusDeviceNotConnected);
      }
    }
    i.present = present;
  });
}

std::string SimulatedBus::ReadPath(ReaderId r) const {
  return Locked([&](Impl& m) -> std::string { return m.interfaces[m.readers.at(r).read].path; });
}

std::string SimulatedBus::WritePath(ReaderId r) const {
  return Locked([&](Impl& m) -> std::string { return m.interfaces[m.readers.at(r).write].path; });
}

std::size_t SimulatedBus::ReaderCount() const {
  return Locked([&](Impl& m) -> std::size_t { return m.readers.size(); });
}

// The reference points into the readers vector, so it holds until AddReader next grows that
// vector. Calls made through it run after the bus's lock has been released.
DeviceModel& SimulatedBus::Device(ReaderId r) {
  return Locked([&](Impl& m) -> DeviceModel& { return m.readers.at(r).model; });
}

DeviceState SimulatedBus::State(ReaderId r) const {
  return Locked([&](Impl& m) -> DeviceState { return m.readers.at(r).model.State(); });
}

// False means that nothing was sent: the reader is unplugged, the model is not ready and the scan
// not forced, or there were no bytes to encode.
bool SimulatedBus::Scan(ReaderId r, const std::string& text, const ScanOptions& options) {
  return Locked([&](Impl& m) -> bool {
    // Catches up first, so that an unplug or replug already due by now counts before plugged is
    // looked at.
    m.Pump();
    Impl::Reader& reader = m.readers.at(r);
    if (!reader.plugged) return false;
    const std::uint64_t now = clock_.NowMs();
    const auto reports = reader.model.Scan(text, options, now);
    if (reports.empty()) return false;
    // The gap between reports is also the least distance from the previous document, so two scans
    // in quick succession go out one after the other instead of interleaving.
    m.ScheduleAll(r, reports, now, options.gapMs);
    return true;
  });
}

// With a spacing of 0 the report may share the moment of the last one queued, and then follows it.
// At time 100 with a delay of 10, and a last report due at 150, it arrives at 150 and not at 110.
void SimulatedBus::SendInput(ReaderId r, const Bytes& report, std::uint32_t delayMs) {
  return Locked([&](Impl& m) {
    m.Pump();
    if (!m.readers.at(r).plugged) return;
    // Through the same endpoint: never ahead of a document still going out.
    m.ScheduleAll(r, {InputReport{delayMs, report}}, clock_.NowMs(), 0);
  });
}

// Sends the same report over and over, outside the queue of the device's own reports, so it
// doesn't hold back scans or replies. An interval of 0 sends nothing, since NextThing passes over
// it.
void SimulatedBus::StartBabbling(ReaderId r, const Bytes& report, std::uint32_t intervalMs) {
  return Locked([&](Impl& m) {
    m.Pump();
    Impl::Reader& reader = m.readers.at(r);
    reader.babbling = true;
    reader.babble = report;
    if (reader.babble.size() > kInputReportSize) reader.babble.resize(kInputReportSize);
    reader.babbleInterval = intervalMs;
    // The first report is due at once, but it arrives with the next Pump, not within this call.
    reader.babbleNext = clock_.NowMs();
  });
}

void SimulatedBus::StopBabbling(ReaderId r) {
  return Locked([&](Impl& m) {
    // Reports that were due before the stop still arrive; without this they would be lost.
    m.Pump();
    m.readers.at(r).babbling = false;
  });
}

void SimulatedBus::ArriveOnNextCancel(ReaderId r, const Bytes& report) {
  // A second call replaces the report, and an unplug in the meantime drops it.
  return Locked([&](Impl& m) { m.readers.at(r).onCancel = report; });
}

void SimulatedBus::CancelLateOnClose(ReaderId r, std::uint32_t delayMs) {
  return Locked([&](Impl& m) { m.readers.at(r).closeCancelDelay = delayMs; });
}

// Doesn't pump, so a read whose late cancel is due but has not been carried out yet is still
// counted.
std::size_t SimulatedBus::ReadsLeftByClose() const {
  return Locked([&](Impl& m) -> std::size_t { return m.orphans.size(); });
}

void SimulatedBus::Unplug(ReaderId r) {
  return Locked([&](Impl& m) {
    // What is due by now arrives before the unplug empties the queue.
    m.Pump();
    m.DoUnplug(r);
  });
}

void SimulatedBus::Replug(ReaderId r) {
  return Locked([&](Impl& m) {
    m.Pump();
    m.DoReplug(r);
  });
}

// Just sets the time; the unplug happens in the first Pump at or after it, even with a delay of 0.
// A later call replaces the time, and an unplug that comes sooner clears it.
void SimulatedBus::UnplugAfter(ReaderId r, std::uint32_t delayMs) {
  return Locked([&](Impl& m) { m.readers.at(r).unplugAt = clock_.NowMs() + delayMs; });
}

void SimulatedBus::ReplugAfter(ReaderId r, std::uint32_t delayMs) {
  return Locked([&](Impl& m) { m.readers.at(r).replugAt = clock_.NowMs() + delayMs; });
}

void SimulatedBus::UnplugAfterReportsRead(ReaderId r, std::uint64_t n) {
  return Locked([&](Impl& m) {
    Impl::Reader& reader = m.readers.at(r);
    // Counted from the reports read so far: with 5 read and n = 2 the mark is 7. An n of 0 is
    // taken as 1, because a mark of 0 means that none is set.
    reader.unplugAtReportsRead = reader.reportsRead + std::max<std::uint64_t>(n, 1);
  });
}

// Shows the state as of the last Pump, so a timed unplug that is due but has not been carried out
// yet doesn't show.
bool SimulatedBus::Plugged(ReaderId r) const {
  return Locked([&](Impl& m) -> bool { return m.readers.at(r).plugged; });
}

void SimulatedBus::FailCall(Op op, std::uint64_t nth, std::uint32_t error) {
  return Locked([&](Impl& m) {
    const std::uint64_t done = m.calls[static_cast<std::size_t>(op)];
    // The fault is stored with an absolute call number. After 3 calls, nth = 1 (or 0) arms it for
    // call 4. Earlier faults stay armed beside it.
    m.faults.push_back({op, done + std::max<std::uint64_t>(nth, 1), error});
  });
}

void SimulatedBus::ClearFaults() {
  // The call counts are left alone, so a later FailCall still counts from the calls already made.
  return Locked([&](Impl& m) { m.faults.clear(); });
}

std::uint64_t SimulatedBus::CallCount(Op op) const {
  return Locked([&](Impl& m) -> std::uint64_t { return m.calls[static_cast<std::size_t>(op)]; });
}

std::vector<OutputRecord> SimulatedBus::OutputLog(ReaderId r) const {
  return Locked([&](Impl& m) -> std::vector<OutputRecord> { return m.readers.at(r).outputs; });
}

std::vector<Bytes> SimulatedBus::OutputReports(ReaderId r) const {
  return Locked([&](Impl& m) -> std::vector<Bytes> {
    std::vector<Bytes> reports;
    for (const auto& o : m.readers.at(r).outputs) reports.push_back(o.bytes);
    return reports;
  });
}

void SimulatedBus::ClearOutputLog(ReaderId r) {
  return Locked([&](Impl& m) { m.readers.at(r).outputs.clear(); });
}

std::uint64_t SimulatedBus::ReportsRead(ReaderId r) const {
  return Locked([&](Impl& m) -> std::uint64_t { return m.readers.at(r).reportsRead; });
}

std::uint64_t SimulatedBus::DroppedReports(ReaderId r) const {
  return Locked([&](Impl& m) -> std::uint64_t {
    m.Pump();  // what is due by now has arrived
    return m.readers.at(r).droppedReports;
  });
}

// Counts entries of the handle table, so two handles to the same event count as two.
HandleCounts SimulatedBus::OpenHandles() const {
  return Locked([&](Impl& m) -> HandleCounts {
    HandleCounts c;
    for (const auto& entry : m.objects) {
      if (entry.second.file) ++c.files;
      if (entry.second.event) ++c.events;
      if (entry.second.set) ++c.deviceSets;
    }
    return c;
  });
}

std::vector<OpenRecord> SimulatedBus::Opens() const {
  return Locked([&](Impl& m) -> std::vector<OpenRecord> { return m.opens; });
}

std::vector<EventRecord> SimulatedBus::EventCreations() const {
  return Locked([&](Impl& m) -> std::vector<EventRecord> { return m.eventCreations; });
}

// Gives the event's address as an identity: equal values for two open handles mean that they share
// one event. The result is 0 for an unknown handle or one that is not an event.
std::uintptr_t SimulatedBus::EventObject(Handle h) const {
  return Locked([&](Impl& m) -> std::uintptr_t {
    auto it = m.objects.find(h);
    if (it == m.objects.end() || !it->second.event) return 0;
    return reinterpret_cast<std::uintptr_t>(it->second.event.get());
  });
}

// Counts waits without a deadline that gave up, either because nothing was left to happen in
// virtual time or because kEndlessMs had passed.
std::uint64_t SimulatedBus::EndlessWaits() const {
  return Locked([&](Impl& m) -> std::uint64_t { return m.endlessWaits; });
}

// Needs no lock, since each thread has its own value; call it on the thread whose error is wanted.
std::uint32_t SimulatedBus::ThreadLastError() { return Impl::t_lastError; }

}  // namespace OrvaneHID::sim
