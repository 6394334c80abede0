#include "tools/orvane-read/read_session.h"

#include "platform/message_loop.h"
#include "tools/orvane-read/document_format.h"

namespace orvane_read {

using orvane::kFalse;
using orvane::kTrue;

// Forwards the reader's events to the session. The reader holds its sinks, so
// the sink points back without owning.
class ReadSession::Sink final : public orvane::ReaderEvents {
 public:
  explicit Sink(ReadSession* session) : session_(session) {}
  void DataEvent(const orvane::Text& vstrData) override { session_->OnData(vstrData); }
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
  reader_ = orvane::clsLKM260::Create();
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
  std::fprintf(err_, "orvane-read: stopped after %llu document%s\n",
               static_cast<unsigned long long>(documents_), documents_ == 1 ? "" : "s");
  return kExitOk;
}

int ReadSession::Open() {
  const std::int32_t result = reader_->OpenDevice();
  if (result != orvane::OPOS_SUCCESS && onOpenFailure_)
    return onOpenFailure_(result == orvane::OPOS_E_NOEXIST ? kExitNoReader : kExitOpenFailed);
  if (result == orvane::OPOS_E_NOEXIST) {
    std::fprintf(err_,
                 "orvane-read: no reader found (is it plugged in, and may you open its hidraw "
                 "devices?); --simulate uses a simulated one\n");
    return kExitNoReader;
  }
  if (result != orvane::OPOS_SUCCESS) {
    std::fprintf(err_, "orvane-read: the reader was found but could not be opened (result %d)\n",
                 static_cast<int>(result));
    return kExitOpenFailed;
  }
  if (options_.visibleLight) reader_->SetVisibleLightMode(kTrue);
  if (options_.autoDisable) reader_->SetAutoDisable(kTrue);
  return kExitOk;
}

bool ReadSession::Enable() {
  reader_->SetDeviceEnabled(kTrue);
  AfterCall();
  return reader_->GetResultCode() == orvane::OPOS_SUCCESS;
}

bool ReadSession::ShouldStop() const {
  return *interrupted_ || lost_ || (options_.count != 0 && documents_ >= options_.count);
}

bool ReadSession::NeedsEnable() const {
  return !enableFailed_ && reader_->GetState() == 0 && reader_->GetDeviceEnabled() == kFalse;
}

void ReadSession::OnData(const orvane::Text& text) {
  ++documents_;
  const std::string printed = options_.json ? FormatJson(documents_, text) : FormatPlain(text);
  std::fputs(printed.c_str(), out_);
  std::fflush(out_);
  reader_->LastReadSuccess(kTrue);
  AfterCall();
}

void ReadSession::OnClosed(std::int32_t code) {
  // The only code is 109: the reader was lost.
  (void)code;
  lost_ = true;
}

}  // namespace orvane_read
