#include "tools/orvane-read/simulation.h"

#include "platform/message_loop.h"
#include "transport/modHidAPIs.h"

namespace orvane_read {
namespace {

// The thread's simulation, for the timer callbacks (which carry no context).
thread_local Simulation* t_simulation = nullptr;

// Lines of the machine-readable zone of the public specimen documents.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r";
  return text;
}

std::string Beeps(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? " beep" : "beep";
  return out;
}

// The longest document, framed (FS STX before, ETX GS after), in reports at
// one per interrupt interval, arrives within one poll's read, with room to
// spare, even for a poll that began its 100 ms wait just before the first
// report.
constexpr std::size_t kTextPerReport = sim::kMaxBlocksPerReport * sim::kMaxTextPerBlock;
constexpr std::size_t kLongestDocumentReports =
    (kMaxDocumentBytes + 4 + kTextPerReport - 1) / kTextPerReport;
static_assert(100 + (kLongestDocumentReports - 1) * sim::kInterruptIntervalMs + 50 <=
                  modHidAPIs::kMaxReadMs,
              "the longest document of a file must arrive within one poll's read");

bool BlankLine(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

bool ParseDocuments(const std::string& content, const std::string& name,
                    std::vector<SampleDocument>* documents, std::string* error) {
  if (content.size() > kMaxDocumentsFileBytes) {
    *error = name + ": larger than 1 MiB; not a file of documents";
    return false;
  }
  std::vector<SampleDocument> found;
  std::string text;
  std::size_t lineNumber = 0, firstLine = 0;
  const auto finish = [&]() {
    if (text.empty()) return true;
    if (text.size() > kMaxDocumentBytes) {
      *error = name + ": the document at line " + std::to_string(firstLine) + " is longer than " +
               std::to_string(kMaxDocumentBytes) +
               " bytes, the most the simulated reader delivers whole";
      return false;
    }
    found.push_back({"document " + std::to_string(found.size() + 1) + " of " + name, text});
    text.clear();
    return true;
  };
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const std::size_t nul = line.find('\0'); nul != std::string::npos) {
      *error = name + ": line " + std::to_string(lineNumber) + ", column " +
               std::to_string(nul + 1) +
               " holds a NUL byte, which the reader cannot send; not a file of documents";
      return false;
    }
    if (BlankLine(line)) {
      if (!finish()) return false;
      continue;
    }
    if (text.empty()) firstLine = lineNumber;
    text += line + "\r";
  }
  if (!finish()) return false;
  if (found.empty()) {
    *error =
        name + ": holds no document (one document per paragraph: its lines, then a blank line)";
    return false;
  }
  *documents = std::move(found);
  return true;
}

const std::vector<SampleDocument>& SampleDocuments() {
  static const std::vector<SampleDocument> samples = {
      {"a passport", Lines({"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                            "L898902C36UTO7408122F1204159ZE184226B<<<<<10"})},
      {"an identity card",
       Lines({"I<UTOD231458907<<<<<<<<<<<<<<<", "7408122F1204159UTO<<<<<<<<<<<6",
              "ERIKSSON<<ANNA<MARIA<<<<<<<<<<"})},
      {"a visa", Lines({"V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                        "L8988901C4XXX4009078F96121096ZE184226B<<<<<<"})},
  };
  return samples;
}

// `options` and `display` are not copied, so both must outlive the simulation. `documents` must
// not be empty: ScanNext indexes it and takes a remainder by its size.
Simulation::Simulation(const Options& options, std::FILE* display,
                       std::vector<SampleDocument> documents)
    : options_(options),
      display_(display),
      documents_(std::move(documents)),
      bus_(platform::CurrentClock()) {
  reader_ = bus_.AddReader();
  shown_ = bus_.State(reader_);
  t_simulation = this;
}

Simulation::~Simulation() {
  platform::KillThreadTimer(scanTimer_);
  platform::KillThreadTimer(displayTimer_);
  t_simulation = nullptr;
}

void Simulation::Start() {
  std::fprintf(display_,
               "[simulated reader] plugged in; a document is scanned every %.1f s while it is "
               "enabled\n",
               kScanIntervalMs / 1000.0);
  scanTimer_ = platform::SetThreadTimer(kScanIntervalMs, &OnScanTimer);
  displayTimer_ = platform::SetThreadTimer(kDisplayIntervalMs, &OnDisplayTimer);
}

void Simulation::OnScanTimer(std::uintptr_t) {
  if (t_simulation) t_simulation->ScanNext();
}

void Simulation::OnDisplayTimer(std::uintptr_t) {
  if (t_simulation) t_simulation->ShowChanges();
}

void Simulation::ScanNext() {
  // Pending changes are printed first, so that they stand before the line about this scan.
  ShowChanges();
  if (!bus_.Plugged(reader_)) return;
  // With unplugAfter 2 and both scans accepted, ticks 1 and 2 scan and tick 3 unplugs; 0 turns
  // this off.
  if (options_.unplugAfter != 0 && scanned_ >= options_.unplugAfter) {
    std::fprintf(display_, "[simulated reader] unplugged\n");
    bus_.Unplug(reader_);
    return;
  }
  const SampleDocument& doc = documents_[next_];
  // A reader that is disabled takes no document; the person tries again.
  if (!bus_.Scan(reader_, doc.text)) return;
  std::fprintf(display_, "[simulated reader] %s is scanned\n", doc.kind.c_str());
  // Reached only after an accepted scan, so a refused document is offered again at the next tick.
  next_ = (next_ + 1) % documents_.size();
  ++scanned_;
}

void Simulation::ShowChanges() {
  // Two snapshots are compared, so a light that goes on and off between calls is not shown. Beeps
  // are a running count: from 2 to 4 prints "beep beep".
  const sim::DeviceState now = bus_.State(reader_);
  std::string seen;
  const auto add = [&seen](const std::string& what) { seen += (seen.empty() ? "" : ", ") + what; };
  if (now.redLight != shown_.redLight) add(now.redLight ? "red light on" : "red light off");
  if (now.greenLight != shown_.greenLight)
    add(now.greenLight ? "green light on" : "green light off");
  if (now.lightMode != shown_.lightMode)
    add(now.lightMode == sim::LightMode::kVisible ? "visible-light lamp on"
                                                  : "visible-light lamp off");
  if (now.beeps > shown_.beeps) add(Beeps(now.beeps - shown_.beeps));
  const bool open = bus_.OpenHandles().files > 0;
  if (open != shownOpen_) add(open ? "opened by the host" : "closed by the host");
  // Said, never silent: reports the host did not read in time are gone.
  const std::uint64_t dropped = bus_.DroppedReports(reader_);
  if (dropped > shownDropped_)
    add(std::to_string(dropped - shownDropped_) +
        (dropped - shownDropped_ == 1 ? " input report" : " input reports") +
        " lost: the host's buffer of " + std::to_string(sim::kInputBufferReports) +
        " reports was full");
  if (!seen.empty()) std::fprintf(display_, "[simulated reader] %s\n", seen.c_str());
  shown_ = now;
  shownOpen_ = open;
  shownDropped_ = dropped;
}

}  // namespace orvane_read
