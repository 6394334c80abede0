#include "tools/orvane-serve/reader_side.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "mrz/mrz.h"
#include "platform/hid_platform.h"
#include "platform/message_loop.h"
#include "tools/orvane-serve/report_clock.h"
#include "tools/shared/document_format.h"

using namespace OrvaneHID;

namespace orvane_serve {

using OrvaneHID::kFalse;
using OrvaneHID::kTrue;

namespace {
// The longest the thread waits before it looks at everything again.
constexpr std::uint64_t kLongestWaitMs = 1000;

std::chrono::steady_clock::time_point RealNow() { return std::chrono::steady_clock::now(); }
}  // namespace

Answer PolicyAnswer(bool verify, const OrvaneHID::mrz::ParseResult& zone, bool incomplete) {
  Answer a;
  if (incomplete) {
    a.good = false;
    a.reason = orvane_tools::kIncompleteReason;
  } else if (verify) {
    a.reason = zone.Reason();
    a.good = a.reason.empty();
  }
  return a;
}

Answer PolicyAnswer(bool verify, const OrvaneHID::Text& text, bool incomplete) {
  return PolicyAnswer(verify, OrvaneHID::mrz::Parse(text), incomplete);
}

ReaderSide::ReaderSide(const ReaderConfig& config, ReaderInbox& inbox, ReaderOutbox& outbox,
                       platform::VirtualClock* virtualClock)
    : config_(config), inbox_(inbox), outbox_(outbox), virtualClock_(virtualClock) {}

ReaderSide::~ReaderSide() = default;

void ReaderSide::Run() {
  ReportClock reports(platform::CurrentHidPlatform());
  platform::ScopedThreadHidPlatform watched(reports);
  reports_ = &reports;
  const auto stallAt = RealNow() + std::chrono::milliseconds(config_.stallAfterMs);
  reader_ = OrvaneHID::clsLKM260::Create();
  cookie_ = reader_->Advise(std::make_shared<OrvaneHID::ReaderEventHandlers>(
      [this](const OrvaneHID::Text& text) { OnData(text); },
      [this](std::int32_t code) { OnClosed(code); }));
  for (;;) {
    Beat();
    TakeInbox();
    if (stop_) break;
    if (config_.stallAfterMs != 0 && RealNow() >= stallAt) Stall();
    if (stop_) break;
    Step();
    if (afterEachStep_) afterEachStep_();
    Wait();
  }
  if (open_) {
    // A document nobody answered is scanned again.
    if (pending_) reader_->LastReadSuccess(kFalse);
    pending_.reset();
    reader_->CloseDevice();
  }
  reader_->Unadvise(cookie_);
  reader_.reset();
  reports_ = nullptr;
}

void ReaderSide::Beat() {
  if (config_.watchdogInterval.count() == 0 || !config_.watchdog) return;
  const auto now = RealNow();
  if (now < nextBeat_) return;
  config_.watchdog();
  nextBeat_ = now + config_.watchdogInterval;
}

void ReaderSide::Stall() {
  // As a call that never returns would: nothing turns, nothing is fed, until
  // the service stops.
  while (!stop_) {
    inbox_.WaitFor(kLongestWaitMs);
    stop_ = inbox_.Take().stop;
  }
}

void ReaderSide::TakeInbox() {
  ReaderInbox::Work work = inbox_.Take();
  clients_ = work.clients;
  stop_ = work.stop;
  for (const auto& [document, good] : work.answers) {
    // The first answer wins; one for another document (already answered by
    // the time-out, or never sent) is ignored.
    if (pending_ && pending_->announce && pending_->number == document && !pending_->byClient)
      pending_->byClient = good;
  }
  for (const auto& [document, clients] : work.deliveries) {
    if (!pending_ || pending_->number != document) continue;
    pending_->delivered = true;
    // The last client left before it was sent: the person scans it again.
    if (clients == 0) pending_->policy = Answer{false, "nobody was connected"};
  }
}

void ReaderSide::Step() {
  if (!open_ && Now() >= nextOpenMs_) TryOpen();
  if (!open_) return Report();
  if (pending_ && pending_->delivered && (pending_->byClient || RealNow() >= pending_->deadline))
    Finish();
  // AutoDisable leaves the reader disabled after each document, so the next
  // one is scanned only after this one was answered; with nobody connected
  // nothing is scanned.
  if (clients_ >= config_.enableAtClients) gathered_ = true;
  const bool wanted = clients_ > 0 && gathered_ && !pending_;
  const bool enabled = reader_->GetDeviceEnabled() != kFalse;
  if (wanted && !enabled && !enableFailed_) {
    reader_->SetDeviceEnabled(kTrue);
    // Not ready: the next poll cycle closes the reader as lost.
    enableFailed_ = reader_->GetResultCode() != OrvaneHID::OPOS_SUCCESS;
  } else if (!wanted && enabled) {
    reader_->SetDeviceEnabled(kFalse);
  }
  Report();
}

void ReaderSide::TryOpen() {
  if (reader_->OpenDevice() != OrvaneHID::OPOS_SUCCESS) {
    const OpenFailure why = AskWhyAbsent();
    if (config_.metrics) config_.metrics->ReaderOpenFailed(why);
    nextOpenMs_ = Now() + config_.retryMs;
    if (lost_ && reported_ == ReaderStatus::kLost) lost_ = false;  // now simply absent
    return;
  }
  open_ = true;
  lost_ = false;
  enableFailed_ = false;
  whyAbsent_.clear();
  if (config_.metrics) config_.metrics->ReaderOpened();
  reader_->SetAutoDisable(kTrue);
  reader_->SetCompleteAtLeadOut(config_.completeAtLeadOut);
  if (config_.visibleLight) reader_->SetVisibleLightMode(kTrue);
}

void ReaderSide::Finish() {
  Pending p = std::move(*pending_);
  pending_.reset();
  Answer answer = p.policy;
  if (p.byClient) answer = Answer{*p.byClient, ""};
  reader_->LastReadSuccess(OrvaneHID::ToBoolean(answer.good));
  if (config_.metrics) {
    // Not announced: the policy answered at once; announced without a
    // client's answer: the clients' time ran out.
    const AnswerBy by = p.byClient   ? AnswerBy::kClient
                        : p.announce ? AnswerBy::kTimeout
                                     : AnswerBy::kPolicy;
    config_.metrics->Answered(p.number, answer.good, by);
  }
  if (p.announce)
    outbox_.Answered(p.number, AnsweredMessage(p.number, answer, p.byClient.has_value()));
  if (afterAnswer_) afterAnswer_(p.number);
}

bool ReaderSide::Idle() const {
  // Nothing happens at the reader until a client connects or answers.
  return clients_ == 0 || !gathered_ || (pending_ && (pending_->announce || !pending_->delivered));
}

void ReaderSide::Wait() {
  if (changed_ || inbox_.HasWork()) {
    changed_ = false;
    return;
  }
  const std::uint64_t now = Now();
  std::uint64_t deadline = now + kLongestWaitMs;
  if (!open_) deadline = std::min(deadline, std::max(nextOpenMs_, now));
  if (pending_ && pending_->delivered) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_->deadline - RealNow());
    deadline = std::min(deadline,
                        now + static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
  }
  auto ms = static_cast<std::uint32_t>(deadline - now);
  if (config_.watchdogInterval.count() != 0) {
    // The watchdog is fed in real time, whatever clock the reader's waits use.
    const auto toBeat = std::chrono::ceil<std::chrono::milliseconds>(nextBeat_ - RealNow());
    ms = std::min<std::uint32_t>(
        ms, static_cast<std::uint32_t>(std::max<std::int64_t>(toBeat.count(), 0)));
  }
  if (ms == 0) return;
  if (virtualClock_ && Idle()) {
    const auto start = std::chrono::steady_clock::now();
    inbox_.WaitFor(ms);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    virtualClock_->Advance(std::min<std::uint64_t>(static_cast<std::uint64_t>(waited), ms));
    platform::DispatchPendingMessages();
  } else {
    // The message loop looks at the inbox after each dispatch, and at least
    // every 50 ms while it waits.
    const auto start = std::chrono::steady_clock::now();
    platform::RunMessageLoopUntil([this] { return changed_ || inbox_.HasWork(); }, ms);
    // A loop on the system's time leaves a virtual clock behind: it follows
    // the time the loop waited, so that the retry of an open comes.
    if (virtualClock_ && !platform::MessageLoopUsesThreadClock()) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      virtualClock_->Advance(std::min<std::uint64_t>(static_cast<std::uint64_t>(waited), ms));
    }
  }
  changed_ = false;
}

void ReaderSide::Report() {
  ReaderStatus now = lost_ ? ReaderStatus::kLost : ReaderStatus::kAbsent;
  // Between a document and its answer the reader is disabled, but only for
  // that document: to the clients it is still taking documents.
  if (open_)
    now = reader_->GetDeviceEnabled() != kFalse || pending_ ? ReaderStatus::kEnabled
                                                            : ReaderStatus::kPresent;
  if (config_.metrics) config_.metrics->ReaderState(now, open_ && pending_);
  const bool away = now == ReaderStatus::kAbsent || now == ReaderStatus::kLost;
  const bool whyChanged = away && whyAbsent_ != reportedWhy_;
  if (reported_ == now && !whyChanged) return;
  if (whyChanged) {
    reportedWhy_ = whyAbsent_;
    outbox_.WhyAbsent(whyAbsent_);
  }
  reported_ = now;
  outbox_.Status(now);
}

OpenFailure ReaderSide::AskWhyAbsent() {
  if (!config_.diagnoseAbsence) return OpenFailure::kOther;
  ReaderAbsence absence = config_.diagnoseAbsence();
  whyAbsent_ = std::move(absence.text);
  while (!whyAbsent_.empty() && whyAbsent_.back() == '\n') whyAbsent_.pop_back();
  return absence.reason;
}

void ReaderSide::OnData(const OrvaneHID::Text& text) {
  changed_ = true;
  const std::uint64_t number = ++documents_;
  if (onDataEvent_) onDataEvent_(number);
  if (config_.metrics) config_.metrics->DocumentScanned(number, reports_->LastReport());
  Pending p;
  p.number = number;
  const bool incomplete = reader_->LastReadIncomplete();
  if (incomplete && config_.metrics) config_.metrics->DocumentIncomplete();
  // The zone is parsed once, for the policy and for the message.
  orvane_tools::Document document = orvane_tools::MakeDocument(number, text);
  p.policy = PolicyAnswer(config_.verify, document.zone, incomplete);
  p.deadline = RealNow();
  if (clients_ == 0) {
    // The last client left while it was scanned: it reached no one, so the
    // person scans it again.
    p.policy = Answer{false, "nobody was connected"};
    p.delivered = true;
  } else if (config_.answerTimeoutMs == 0) {
    document.report = AnswerReport(&p.policy, incomplete);
    outbox_.Document(number, DocumentMessage(document), false);
  } else {
    p.announce = true;
    p.deadline += std::chrono::milliseconds(config_.answerTimeoutMs);
    document.report = AnswerReport(nullptr, incomplete);
    outbox_.Document(number, DocumentMessage(document), true);
  }
  pending_ = std::move(p);
}

void ReaderSide::OnClosed(std::int32_t code) {
  (void)code;  // the only code is 109: the reader was lost
  changed_ = true;
  open_ = false;
  lost_ = true;
  enableFailed_ = false;
  // Its answer can no longer be signalled; the clients learn from the status.
  pending_.reset();
  nextOpenMs_ = Now() + config_.retryMs;
  AskWhyAbsent();
  Report();
}

}  // namespace orvane_serve
