// orvane_gadget_control.dll: the device side of the Windows end-to-end client
// when the reader is the real USB gadget of the test guest and the client
// runs under Wine there. It answers the same commands and queries as the
// test build of the server's simulation control (OrvaneSimControl), through
// the gadget reader's control FIFO and log, which Wine reaches on drive Z:.
//   attach, replug   wait until the system lists both of the reader's
//                    interfaces (replug plugs the reader in first if needed)
//   unplug           unplugs it
//   scan TEXT        1 when the reader took the document, 0 when it did not
//   send HEX         the reader sends one input report (as the host reads it)
//   numbered         1 when the reader numbers its input reports, else 0
//   enabled, red, green, beeps, good-reads, bad-reads, visible, scans
//                    what the device shows once it has handled everything
//                    sent to it
// Anything the device cannot tell (such as a handle count) answers -1.
#include <windows.h>
// clang-format off
#include <setupapi.h>
// clang-format on

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hid_platform.h"

using namespace OrvaneHID;

// The build defines the vendor ID (CMake's ORVANE_READER_VENDOR_ID).
#ifndef ORVANE_READER_VENDOR_ID
#error "ORVANE_READER_VENDOR_ID is not defined: build with CMake, which defines it"
#endif

namespace {

// The HID interface class, as the core defines it.
GUID HidClass() {
  static_assert(sizeof(GUID) == sizeof(platform::Guid), "the same record");
  GUID guid;
  std::memcpy(&guid, &platform::kHidInterfaceClass, sizeof guid);
  return guid;
}
const GUID kHidClass = HidClass();
constexpr DWORD kWaitMs = 10000;

// A Unix path from the environment, as Wine's drive Z: shows it.
std::string UnixPath(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  return std::string("Z:") + (v && *v ? v : fallback);
}

bool SendLine(const std::string& line) {
  const std::string path = UnixPath("ORVANE_GADGET_CONTROL", "/tmp/gadget.ctl");
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string text = line + "\n";
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

// The gadget's log, line by line, without the time stamps.
std::vector<std::string> LogLines() {
  const std::string path = UnixPath("ORVANE_GADGET_LOG", "/tmp/gadget.log");
  std::vector<std::string> lines;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lines;
  std::string text;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
  CloseHandle(h);
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    const std::string line = text.substr(start, end - start);
    const std::size_t space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    start = end + 1;
  }
  return lines;
}

std::string LastLineStartingWith(const std::string& prefix) {
  const auto lines = LogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->compare(0, prefix.size(), prefix) == 0) return *it;
  return std::string();
}

template <typename Done>
bool WaitFor(const Done& done, DWORD timeoutMs = kWaitMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (!done()) {
    if (GetTickCount64() >= end) return false;
    Sleep(10);
  }
  return true;
}

// Returns once the gadget has handled everything that reached it before.
bool Sync() {
  // Unique across loads of this DLL and across processes.
  static unsigned counter = 0;
  const std::string token = "sync " + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
  if (!SendLine(token)) return false;
  return WaitFor([&] { return LastLineStartingWith(token) == token; });
}

bool Plugged() {
  const auto lines = LogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (*it == "plugged") return true;
    if (*it == "unplugged") return false;
  }
  return false;
}

// Both of the reader's interfaces are in the system's HID list.
bool Listed() {
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_0120&mi_0", ORVANE_READER_VENDOR_ID);
  bool found[2] = {false, false};
  HDEVINFO set =
      SetupDiGetClassDevsA(&kHidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kHidClass, i, &iface); ++i) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, nullptr, nullptr)) continue;
    std::string path = detail->DevicePath;
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = path.find(ids);
    if (at == std::string::npos) continue;
    const char digit = path[at + std::strlen(ids)];
    if (digit == '0' || digit == '1') found[digit - '0'] = true;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found[0] && found[1];
}

int Replug() {
  if (!Plugged()) {
    if (!SendLine("replug") || !WaitFor(Plugged)) return 0;
  }
  return WaitFor(Listed) ? 1 : 0;
}

int Unplug() {
  if (!SendLine("unplug")) return 0;
  return WaitFor([] { return !Plugged(); }) ? 1 : 0;
}

int Scan(const char* text) {
  std::string hex;
  char b[4];
  for (const char* p = text; p && *p; ++p) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
    hex += b;
  }
  if (!Sync() || !SendLine("scan " + hex) || !Sync()) return -1;
  // "scan N reports": the device sends nothing while it does not accept documents.
  const std::string line = LastLineStartingWith("scan ");
  return std::atoi(line.c_str() + 5) > 0 ? 1 : 0;
}

int Query(const std::string& what) {
  static const struct {
    const char* query;
    const char* field;
  } kFields[] = {{"enabled", "enabled"}, {"red", "red"},         {"green", "green"},
                 {"beeps", "beeps"},     {"good-reads", "good"}, {"bad-reads", "bad"},
                 {"scans", "scans"}};
  if (!Sync()) return -1;
  const std::string state = " " + LastLineStartingWith("state ") + " ";
  if (what == "visible") return state.find(" light=visible ") != std::string::npos ? 1 : 0;
  for (const auto& f : kFields) {
    if (what != f.query) continue;
    const std::size_t at = state.find(std::string(" ") + f.field + "=");
    return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + std::strlen(f.field) + 2);
  }
  return -1;
}

}  // namespace

extern "C" __declspec(dllexport) int OrvaneSimControl(const char* command, const char* argument) {
  if (!command) return -1;
  try {
    const std::string c = command;
    if (c == "attach" || c == "replug") return Replug();
    if (c == "unplug") return Unplug();
    if (c == "scan") return Scan(argument);
    if (c == "send") return argument && SendLine(std::string("send ") + argument) ? 1 : 0;
    if (c == "numbered") {
      const std::string layout = LastLineStartingWith("layout ");
      return layout == "layout numbered" ? 1 : 0;
    }
    return Query(c);
  } catch (...) {
    return -1;
  }
}
