// The reader's side of the service: the one thread that owns the reader
// object. It opens and enables the reader while clients are connected, turns
// each DataEvent into a document message, signals each document's answer
// with LastReadSuccess, and opens the reader again after it was lost. Held by
// tests/orvane-serve/service_test.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mrz/mrz.h"
#include "platform/clock.h"
#include "reader/clsLKM260.h"
#include "tools/orvane-serve/link.h"
#include "tools/orvane-serve/metrics.h"
#include "tools/orvane-serve/reader_absent.h"

namespace orvane_serve {

namespace platform = OrvaneHID::platform;

struct ReaderConfig {
  bool verify = false;
  bool visibleLight = false;
  bool completeAtLeadOut = true;      // a document is taken as its end arrives
  std::uint32_t answerTimeoutMs = 0;  // 0: answered at once by the policy
  std::uint32_t retryMs = 1000;       // between attempts to open the reader
  // The first enable waits for this many clients (for tests that must see
  // every document from the first); later ones for any client.
  std::uint32_t enableAtClients = 1;
  Metrics* metrics = nullptr;  // none: nothing counted
  // Why the reader cannot be opened (orvane-read --list's verdict and its
  // reason for the metrics); asked once after each failed open and once when
  // it is lost. None: no text, OpenFailure::kOther.
  std::function<ReaderAbsence()> diagnoseAbsence;
  // The loop calls `watchdog` at least this often (real time); 0: never.
  std::chrono::milliseconds watchdogInterval{0};
  std::function<void()> watchdog;
  // For the watchdog's test: the loop stops turning this long after Run
  // starts, until the inbox asks to stop; 0: never.
  std::uint32_t stallAfterMs = 0;
};

class ReaderSide {
 public:
  // With `virtualClock` (the thread's installed clock, for tests), the
  // reader's own waits take no time, but waits for the outside (clients that
  // connect or answer) pass in real time, which the clock then follows.
  ReaderSide(const ReaderConfig& config, ReaderInbox& inbox, ReaderOutbox& outbox,
             platform::VirtualClock* virtualClock = nullptr);
  ~ReaderSide();
  ReaderSide(const ReaderSide&) = delete;
  ReaderSide& operator=(const ReaderSide&) = delete;

  // Observers: at each DataEvent (before the document is handed on), and
  // after each document's answer was signalled.
  void SetOnDataEvent(std::function<void(std::uint64_t)> f) { onDataEvent_ = std::move(f); }
  void SetAfterAnswer(std::function<void(std::uint64_t)> f) { afterAnswer_ = std::move(f); }
  // After each step of the loop: what the reader shows may have changed (its
  // calls, its events).
  void SetAfterEachStep(std::function<void()> f) { afterEachStep_ = std::move(f); }

  // Runs on the calling thread, with its HID platform and clock, until the
  // inbox asks to stop; the reader is closed before it returns.
  void Run();

 private:
  struct Pending {
    std::uint64_t number = 0;
    Answer policy;  // the service's own answer
    // The clients' time to answer is real time, also when the reader's own
    // waits run on a virtual clock.
    std::chrono::steady_clock::time_point deadline;
    bool announce = false;  // clients were told to answer it
    // The network side handed it on: it is answered only after that, and as
    // bad when it reached nobody.
    bool delivered = false;
    std::optional<bool> byClient;
  };

  std::uint64_t Now() const { return platform::CurrentClock().NowMs(); }
  void TakeInbox();
  void Step();
  void TryOpen();
  void Finish();
  void Wait();
  void Report();
  bool Idle() const;
  void OnData(const OrvaneHID::Text& text);
  void OnClosed(std::int32_t code);
  OpenFailure AskWhyAbsent();
  void Beat();
  void Stall();

  const ReaderConfig config_;
  ReaderInbox& inbox_;
  ReaderOutbox& outbox_;
  platform::VirtualClock* virtualClock_;
  OrvaneHID::clsLKM260::Ref reader_;
  std::uint32_t cookie_ = 0;
  std::uint32_t clients_ = 0;
  bool stop_ = false;
  bool open_ = false;
  bool lost_ = false;          // lost, and not found again since
  bool enableFailed_ = false;  // the poll cycle will close the reader
  bool changed_ = false;       // an event came; look again before waiting
  bool gathered_ = false;      // enableAtClients were connected once
  std::uint64_t nextOpenMs_ = 0;
  std::uint64_t documents_ = 0;
  std::optional<Pending> pending_;
  std::optional<ReaderStatus> reported_;
  std::string whyAbsent_, reportedWhy_;
  std::function<void(std::uint64_t)> onDataEvent_;
  std::function<void(std::uint64_t)> afterAnswer_;
  std::function<void()> afterEachStep_;
  const class ReportClock* reports_ = nullptr;  // while Run runs
  std::chrono::steady_clock::time_point nextBeat_;
};

// The verdict of --verify (or a good read without it).
// An incomplete document (cut at the reader object's hold bound) is bad.
Answer PolicyAnswer(bool verify, const OrvaneHID::mrz::ParseResult& zone, bool incomplete);
Answer PolicyAnswer(bool verify, const OrvaneHID::Text& text, bool incomplete = false);

}  // namespace orvane_serve
