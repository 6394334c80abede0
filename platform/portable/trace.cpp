// The trace's formatting and level; the system's part says where lines go.
#include "platform/trace.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>

namespace OrvaneHID::platform {
namespace trace {
namespace detail {

std::atomic<int> g_level{-1};

// Reached from CurrentLevel while g_level is still -1. Several threads may get here at once; the
// compare-exchange stores one value only, and a thread that loses returns the stored level instead
// of its own.
int ReadSetting() noexcept {
  int level = 0;
  try {
    const std::string text = SystemSetting();
    level = static_cast<int>(ParseLevel(text.c_str()));
  } catch (...) {
    // No setting that can be read: off.
  }
  int unknown = -1;
  // A SetLevel that came first wins.
  if (!g_level.compare_exchange_strong(unknown, level)) return g_level.load();
  return level;
}

}  // namespace detail

namespace {

std::atomic<Sink> g_sink{nullptr};

std::string Timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The part of the second: 1234567 ms since the epoch gives 567.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  // Fills the caller's own record, so threads that trace together do not share a static one. The
  // times are UTC.
  gmtime_r(&seconds, &utc);
#endif
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return text;
}

// A hash cut to at most five digits: it stays the same for a running thread, but two threads can
// show the same number.
unsigned ThreadNumber() {
  return static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) % 100000);
}

}  // namespace

void SetLevel(Level level) noexcept {
  // Relaxed is enough, since no other data is published through the level.
  detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level ParseLevel(const char* text) noexcept {
  // Null counts as empty. The match is exact and case-sensitive, so "OFF" turns level 1 on.
  const std::string t = text ? text : "";
  if (t.empty() || t == "0" || t == "off") return Level::kOff;
  if (t == "2" || t == "text") return Level::kText;
  return Level::kCalls;
}

void Line(const std::string& what) noexcept {
  try {
    char thread[16];
    std::snprintf(thread, sizeof(thread), "t%u", ThreadNumber());
    const std::string line = "orvane-trace " + Timestamp() + " " + thread + " " + what;
    // Loaded once, so a SetSink on another thread cannot make the pointer null between the test
    // and the call.
    if (const Sink sink = g_sink.load())
      sink(line);
    else
      SystemWrite(line);
  } catch (...) {
    // A trace line is never worth a failure.
  }
}

void Linef(const char* format, ...) noexcept {
  // A longer text is cut to 511 characters and still written; only a formatting error drops the
  // line.
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) return;
  Line(text);
}

std::string Document(const std::wstring& text) noexcept {
  try {
    if (CurrentLevel() != Level::kText) return std::to_string(text.size()) + " chars";
    std::string out = "\"";
    for (const wchar_t c : text) {
      // Quotes and backslashes are escaped so that the closing quote stays recognisable.
      if (c == L'"' || c == L'\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char code[12];
        // Two digits are the minimum, not the width: a line feed gives \x0a, U+20AC gives \x20ac.
        std::snprintf(code, sizeof(code), "\\x%02x", static_cast<unsigned>(c));
        out += code;
      }
    }
    return out + "\"";
  } catch (...) {
    return "?";
  }
}

void Caught(const char* procedure, const char* lost) noexcept {
  if (!On()) return;
  try {
    std::string what = "an unknown failure";
    try {
      // Rethrows the exception being handled to learn its type. With none in flight this ends the
      // process, which the catch blocks here cannot prevent.
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Linef("failure %s: %s; lost: %s", procedure, what.c_str(), lost);
  } catch (...) {
  }
}

void SetSink(Sink sink) noexcept { g_sink.store(sink); }

}  // namespace trace
}  // namespace OrvaneHID::platform
