// Where the trace goes on Windows. A client application's environment is hard
// to reach, so besides ORVANE_TRACE the setting can be the value "Trace"
// under HKEY_CURRENT_USER\Software\OrvaneHID (a string, or a number). Lines go
// to the debugger (OutputDebugString) and, when ORVANE_TRACE_FILE or the value
// "TraceFile" of that key names one, are appended to that file.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/trace.h"

namespace OrvaneHID::platform {
namespace trace {
namespace {

constexpr char kKey[] = "Software\\OrvaneHID";

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string FromRegistry(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  char data[MAX_PATH + 1] = {};
  DWORD type = 0;
  DWORD size = MAX_PATH;
  const LONG status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return "";
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, data, sizeof(number));
    return std::to_string(number);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  return std::string(data, strnlen(data, size));
}

std::string Setting(const char* environment, const char* value) {
  std::string text = FromEnvironment(environment);
  return text.empty() ? FromRegistry(value) : text;
}

// The file, opened on the first line; never closed, since a line may come
// while the process exits.
struct TraceFile {
  std::mutex lock;
  bool tried = false;
  std::FILE* file = nullptr;
};

TraceFile& File() {
  static TraceFile* const file = new TraceFile();
  return *file;
}

}  // namespace

std::string SystemSetting() { return Setting("ORVANE_TRACE", "Trace"); }

void SystemWrite(const std::string& line) noexcept {
  try {
    OutputDebugStringA((line + "\n").c_str());
    TraceFile& f = File();
    std::lock_guard<std::mutex> hold(f.lock);
    if (!f.tried) {
      f.tried = true;
      const std::string path = Setting("ORVANE_TRACE_FILE", "TraceFile");
      if (!path.empty()) f.file = std::fopen(path.c_str(), "a");
    }
    if (f.file) {
      std::fprintf(f.file, "%s\n", line.c_str());
      std::fflush(f.file);
    }
  } catch (...) {
  }
}

}  // namespace trace
}  // namespace OrvaneHID::platform
