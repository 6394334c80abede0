// The log's files on Windows. A folder under ProgramData may be made by any
// user before the service first runs, so neither it nor the log is trusted
// to be what it seems: a link in either place would have the service append
// where the link points, with its rights.
#include "tools/orvane-serve/log_file_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/orvane-serve/log_file.h"
// After windows.h, which it builds on.
#include <sddl.h>

namespace orvane_serve {
namespace {

// Closes its handle when it goes.
struct Handle {
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() { CloseHandle(handle); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE handle;
};

std::string Failure(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

// A link shows in its attributes when it is not followed: by its path (which
// sees links to folders under Wine too) and by the handle opened on it.
bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// What the handle is: "" for what `directory` asks for and no link, else why not.
std::string Refusal(HANDLE handle, bool directory) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return Failure("not readable", GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link: refused";
  if (directory != !!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return directory ? "not a folder: refused" : "not a plain file: refused";
  // A hard link makes another file's contents the log's.
  if (!directory && info.nNumberOfLinks != 1) return "a file with other names: refused";
  return "";
}

int OpenLog(const std::string& path, std::string* error) {
  const std::wstring wide = Utf16(path);
  if (IsLink(wide)) {
    *error = path + ": a link: refused";
    return -1;
  }
  // Shared for deleting: the log moves aside while open.
  HANDLE handle =
      CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = Failure(path + ": cannot be opened", GetLastError());
    return -1;
  }
  const std::string refusal = Refusal(handle, false);
  if (!refusal.empty()) {
    CloseHandle(handle);
    *error = path + ": " + refusal;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
  if (fd < 0) {
    CloseHandle(handle);
    *error = path + ": " + std::strerror(errno);
  }
  return fd;
}

// By volume and file index: the path may name another file, or none.
bool SameLog(const std::string& path, int fd) {
  BY_HANDLE_FILE_INFORMATION open, named;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &open))
    return true;  // cannot tell: kept
  const Handle handle(CreateFileW(Utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return handle.handle != INVALID_HANDLE_VALUE &&
         GetFileInformationByHandle(handle.handle, &named) &&
         named.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
         named.nFileIndexHigh == open.nFileIndexHigh && named.nFileIndexLow == open.nFileIndexLow;
}

bool MoveLog(const std::string& from, const std::string& to, std::string* error) {
  if (MoveFileExW(Utf16(from).c_str(), Utf16(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  *error = Failure("not moved", GetLastError());
  return false;
}

}  // namespace

std::wstring Utf16(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size - 1));
  return narrow;
}

bool PrepareLogFolder(const std::string& folder, std::string* error) {
  const std::wstring wide = Utf16(folder);
  // The system and administrators: all; LocalService: modify; the rest
  // (through ProgramData's own rights no longer inherited): nothing.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)", SDDL_REVISION_1,
          &descriptor, nullptr)) {
    *error = Failure(folder + ": no security descriptor", GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(wide.c_str(), &attributes);
  const DWORD failure = GetLastError();
  LocalFree(descriptor);
  if (!made && failure != ERROR_ALREADY_EXISTS) {
    *error = Failure(folder + ": cannot be made", failure);
    return false;
  }
  if (IsLink(wide)) {
    *error = folder + ": a link: refused";
    return false;
  }
  // Not shared for deleting, which a rename needs: held for the process.
  auto held = std::make_unique<Handle>(CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (held->handle == INVALID_HANDLE_VALUE) {
    *error = Failure(folder + ": cannot be opened", GetLastError());
    return false;
  }
  const std::string refusal = Refusal(held->handle, true);
  if (!refusal.empty()) {
    *error = folder + ": " + refusal;
    return false;
  }
  static std::unique_ptr<Handle> folderHeld;
  folderHeld = std::move(held);
  return true;
}

LogFileSystem PlatformLogFiles(const std::string& source) {
  LogFileSystem files;
  files.open = OpenLog;
  files.same = SameLog;
  files.move = MoveLog;
  files.report = [source](const std::string& text) {
    const std::wstring wide = Utf16(text);
    // The event log takes it without a registered message file; it then
    // shows the text as the event's insertion string.
    if (HANDLE events = RegisterEventSourceW(nullptr, Utf16(source).c_str())) {
      const wchar_t* strings[] = {wide.c_str()};
      ReportEventW(events, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(events);
    }
    OutputDebugStringW((wide + L"\n").c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
  };
  return files;
}

}  // namespace orvane_serve
