#include "tools/orvane-read/read_session.h"

#include <poll.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstring>

#include "platform/message_loop.h"
#include "tools/orvane-read/stop_signals.h"
#include "tools/shared/document_format.h"

using namespace OrvaneHID;

namespace orvane_read {

using orvane_tools::Document;
using orvane_tools::kIncompleteReason;
using orvane_tools::Visible;
using OrvaneHID::kFalse;
using OrvaneHID::kTrue;

namespace {

const char kOutputClosed[] = "the output was closed";

// True once nobody reads the output any more (a pipe whose reader has gone):
// the run then stops at once, as for Ctrl-C, instead of at the next
// document's write, which may be long in coming.
bool OutputGone(std::FILE* out) {
  pollfd p{DescriptorOf(out), 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

std::string WriteErrorText(int error) {
  return error == EPIPE ? std::string(kOutputClosed)
                        : std::string("cannot write the output: ") + std::strerror(error);
}

// Forwards the reader's events to the session. The reader holds its sinks, so
// the sink points back without owning.
class ReadSession::Sink final : public OrvaneHID::ReaderEvents {
 public:
  explicit Sink(ReadSession* session) : session_(session) {}
  void DataEvent(const OrvaneHID::Text& vstrData) override { session_->OnData(vstrData); }
  void ClosedEvent(std::int32_t vlngCode) override { session_->OnClosed(vlngCode); }

 private:
  ReadSession* session_;
};

ReadSession::ReadSession(const Options& options, std::FILE* out, std::FILE* err,
                         const volatile std::sig_atomic_t* interrupted)
    : options_(options), out_(out), err_(err), interrupted_(interrupted) {}

ReadSession::~ReadSession() {
  if (!reader_) return;
  reader_->CloseDevice();
  AfterCall();
  reader_->Unadvise(cookie_);
}

void ReadSession::AfterCall() const {
  if (afterEachCall_) afterEachCall_();
}

int ReadSession::Run() {
  reader_ = OrvaneHID::clsLKM260::Create();
  cookie_ = reader_->Advise(std::make_shared<Sink>(this));
  if (const int failed = Open(); failed != kExitOk) return failed;
  if (!Enable()) {
    std::fprintf(err_, "orvane-read: the reader did not become ready\n");
    return kExitOpenFailed;
  }
  std::fprintf(err_, "orvane-read: ready; scan a document (Ctrl-C to stop)\n");
  for (;;) {
    platform::RunMessageLoopUntil([this] { return ShouldStop() || NeedsEnable(); },
                                  platform::kWaitForever);
    if (ShouldStop()) break;
    // The reader disabled itself after a document; take the next one.
    if (!Enable()) enableFailed_ = true;
  }
  if (lost_) {
    std::fprintf(err_, "orvane-read: the reader was lost (unplugged?)\n");
    return kExitReaderLost;
  }
  // Only documents that reached the output count: one whose write failed
  // or was stopped reached no one.
  if (!writeError_.empty()) {
    std::fprintf(err_, "orvane-read: %s; stopped after %llu document%s\n", writeError_.c_str(),
                 static_cast<unsigned long long>(written_), written_ == 1 ? "" : "s");
    return kExitOutputClosed;
  }
  if (afterCount_ != 0)
    std::fprintf(err_,
                 "orvane-read: %llu more document%s, read with the last one counted, not "
                 "printed\n",
                 static_cast<unsigned long long>(afterCount_), afterCount_ == 1 ? "" : "s");
  std::string good;
  if (goodReads_ != written_)
    good = " (" + std::to_string(goodReads_) + " good read" + (goodReads_ == 1 ? "" : "s") + ")";
  std::fprintf(err_, "orvane-read: stopped after %llu document%s%s\n",
               static_cast<unsigned long long>(written_), written_ == 1 ? "" : "s", good.c_str());
  return kExitOk;
}

int ReadSession::Open() {
  const std::int32_t result = reader_->OpenDevice();
  if (result != OrvaneHID::OPOS_SUCCESS && onOpenFailure_)
    return onOpenFailure_(result == OrvaneHID::OPOS_E_NOEXIST ? kExitNoReader : kExitOpenFailed);
  if (result == OrvaneHID::OPOS_E_NOEXIST) {
    std::fprintf(err_,
                 "orvane-read: no reader found (is it plugged in, and may you open its hidraw "
                 "devices?); --simulate uses a simulated one\n");
    return kExitNoReader;
  }
  if (result != OrvaneHID::OPOS_SUCCESS) {
    std::fprintf(err_, "orvane-read: the reader was found but could not be opened (result %d)\n",
                 static_cast<int>(result));
    return kExitOpenFailed;
  }
  if (options_.visibleLight) reader_->SetVisibleLightMode(kTrue);
  if (options_.autoDisable) reader_->SetAutoDisable(kTrue);
  reader_->SetCompleteAtLeadOut(!options_.waitForSilence);
  return kExitOk;
}

bool ReadSession::Enable() {
  reader_->SetDeviceEnabled(kTrue);
  AfterCall();
  return reader_->GetResultCode() == OrvaneHID::OPOS_SUCCESS;
}

bool ReadSession::ShouldStop() {
  if (writeError_.empty() && OutputGone(out_)) writeError_ = kOutputClosed;
  return *interrupted_ || lost_ || !writeError_.empty() || CountReached();
}

bool ReadSession::CountReached() const {
  return options_.count != 0 && goodReads_ >= options_.count;
}

bool ReadSession::NeedsEnable() const {
  return !enableFailed_ && reader_->GetState() == 0 && reader_->GetDeviceEnabled() == kFalse;
}

void ReadSession::OnData(const OrvaneHID::Text& text) {
  // Documents read together come in one poll; those after the last one
  // --count asked for reach no one, as for a run stopped before they came.
  if (CountReached()) {
    ++afterCount_;
    return;
  }
  ++documents_;
  // Made once, the zone parsed once, for the verdict and for the output.
  Document document = orvane_tools::MakeDocument(documents_, text);
  orvane_tools::Report& report = document.report;
  report.showZone = options_.mrz;
  report.incomplete = reader_->LastReadIncomplete();
  if (report.incomplete) {
    std::fprintf(err_,
                 "orvane-read: document %llu is incomplete (the reader never ended it); "
                 "scan it again\n",
                 static_cast<unsigned long long>(documents_));
  }
  if (options_.verify) {
    report.verified = true;
    report.failure = report.incomplete ? std::string(kIncompleteReason) : document.zone.Reason();
    if (!report.failure.empty())
      std::fprintf(err_, "orvane-read: document %llu failed: %s; scan it again\n",
                   static_cast<unsigned long long>(documents_), Visible(report.failure).c_str());
  }
  const bool written = Write(options_.json ? orvane_tools::FormatJson(document)
                                           : orvane_tools::FormatPlain(document));
  // A document that reached no one is a bad read: the person scans it again.
  // Only good reads count towards --count: a failed one is scanned again.
  const bool good = written && report.failure.empty() && !report.incomplete;
  if (good) ++goodReads_;
  reader_->LastReadSuccess(good ? kTrue : kFalse);
  AfterCall();
}

bool ReadSession::Write(const std::string& printed) {
  // SIGPIPE is ignored: a closed pipe shows here as EPIPE, and stops the run
  // as Ctrl-C does, so that the reader is closed properly.
  errno = 0;
  if (std::fputs(printed.c_str(), out_) >= 0 && std::fflush(out_) == 0) {
    ++written_;
    return true;
  }
  const int error = errno;
  // What is left of the document is dropped, or the exit would try it again.
  __fpurge(out_);
  clearerr(out_);
  // A stop asked while the output was blocked is a stop, not a write error;
  // the document still reached no one.
  if (!*interrupted_) writeError_ = WriteErrorText(error != 0 ? error : EIO);
  return false;
}

void ReadSession::OnClosed(std::int32_t code) {
  // The only code is 109: the reader was lost.
  (void)code;
  lost_ = true;
}

}  // namespace orvane_read
