// The component's trace, for finding out in the field why a reader does not
// read. Off unless the user turns it on (ORVANE_TRACE in the environment, on
// Windows also the registry value the README names, or a client such as
// orvane-read --trace). One timestamped line per platform call, per poll, per
// command and per event, and one per failure caught at a procedure's
// boundary, with what was lost there.
//
// Documents are personal data: their text is written only at level 2; at
// level 1 a document shows as its length.
//
// Off, each trace point costs one relaxed atomic load and a branch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace OrvaneHID::platform {
namespace trace {

enum class Level : int { kOff = 0, kCalls = 1, kText = 2 };

namespace detail {
// -1 until the setting has been read.
extern std::atomic<int> g_level;
int ReadSetting() noexcept;
}  // namespace detail

inline Level CurrentLevel() noexcept {
  int level = detail::g_level.load(std::memory_order_relaxed);
  if (level < 0) level = detail::ReadSetting();
  return static_cast<Level>(level);
}
inline bool On() noexcept { return CurrentLevel() != Level::kOff; }

// Sets the level for the process, over what the setting says.
void SetLevel(Level level) noexcept;

// The level a setting's text names: "", "0" and "off" are off, "2" and
// "text" write documents' text, anything else is level 1.
Level ParseLevel(const char* text) noexcept;

// Writes one line: "orvane-trace HH:MM:SS.mmm t<thread> <what>". Never
// throws; a line that cannot be written is dropped.
void Line(const std::string& what) noexcept;
// printf-style form of Line, for the trace points.
void Linef(const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// How a document's text appears in the trace: its length, or at level 2 the
// text itself in quotes, control characters escaped.
std::string Document(const std::wstring& text) noexcept;

// Traces a failure caught at a procedure's boundary: which procedure, what
// the exception said, and what was lost. Call it only from a catch block.
void Caught(const char* procedure, const char* lost) noexcept;

// Where the lines go, so that a test can see them; null restores the system's
// output (stderr on Linux, the debugger and an optional file on Windows).
using Sink = void (*)(const std::string& line);
void SetSink(Sink sink) noexcept;

// The system's part (platform/<system>/trace_output.cpp): the setting's text
// (empty when none is set) and where lines go.
std::string SystemSetting();
void SystemWrite(const std::string& line) noexcept;

}  // namespace trace
}  // namespace OrvaneHID::platform
