// One run of orvane-read against whatever reader the thread's HID platform
// offers: open, enable, print each document, answer it, close.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "reader/clsLKM260.h"
#include "tools/orvane-read/options.h"

namespace orvane_read {

// Why the output could not be written, from the write's errno: a closed pipe
// or the system's reason.
std::string WriteErrorText(int error);

class ReadSession {
 public:
  // `interrupted` is set from a signal handler when the user asks to stop.
  ReadSession(const Options& options, std::FILE* out, std::FILE* err,
              const volatile std::sig_atomic_t* interrupted);
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // Called after every call that may change what the reader shows, so that a
  // display of it keeps up with each step.
  void SetAfterEachCall(std::function<void()> observer) { afterEachCall_ = std::move(observer); }

  // Called when the reader cannot be opened, with the exit code for it;
  // returns the exit code to use, having told the user why. Without it a
  // general message is printed.
  void SetOpenFailureHandler(std::function<int(int)> handler) {
    onOpenFailure_ = std::move(handler);
  }

  // Returns the exit code.
  int Run();

 private:
  class Sink;

  int Open();
  bool Enable();
  bool ShouldStop();
  bool CountReached() const;
  bool NeedsEnable() const;
  void OnData(const OrvaneHID::Text& text);
  void OnClosed(std::int32_t code);
  // Prints and flushes; false when the output did not take it, with
  // writeError_ set unless a stop was asked while the write waited.
  bool Write(const std::string& printed);
  void AfterCall() const;

  const Options& options_;
  std::FILE* out_;
  std::FILE* err_;
  const volatile std::sig_atomic_t* interrupted_;
  OrvaneHID::clsLKM260::Ref reader_;
  std::uint32_t cookie_ = 0;
  std::uint64_t documents_ = 0;  // received, numbered as they come
  std::uint64_t written_ = 0;    // of those, the ones the output took
  std::uint64_t goodReads_ = 0;  // what --count counts
  // Read in the same poll as the document that reached --count: not
  // printed, not answered; stderr says how many at the stop.
  std::uint64_t afterCount_ = 0;
  bool lost_ = false;
  bool enableFailed_ = false;
  std::string writeError_;  // why the output could not be written
  std::function<void()> afterEachCall_;
  std::function<int(int)> onOpenFailure_;
};

}  // namespace orvane_read
