// The service control manager's side: its dispatcher on the main thread, the
// service on the thread it calls ServiceMain on, STOP and SHUTDOWN handed to
// the network side's Stop (which any thread may call). With no console, the
// lines go to a file under the machine's ProgramData folder.
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tools/orvane-serve/log.h"
#include "tools/orvane-serve/log_file.h"
#include "tools/orvane-serve/log_file_windows.h"
#include "tools/orvane-serve/options.h"
#include "tools/orvane-serve/service.h"
#include "tools/orvane-serve/service_manager.h"

// After the service's headers: Asio wants winsock2.h before windows.h.
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

namespace orvane_serve {
namespace {

// The service's name as each MSI installs it, so that both can be installed
// side by side (only one at a time can listen on the port).
constexpr const char* kServiceName =
    sizeof(void*) == 8 ? "orvane-serve-win64" : "orvane-serve-win32";

// The log moves aside to one older file whenever it passes this size.
constexpr long long kLogRotateBytes = 1 << 20;

// What the callbacks of the service control manager share; they take no
// context of ours, so it lives here, for the one service of the process.
struct Host {
  std::vector<std::string> args;
  std::string program;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;
  DWORD checkPoint = 0;
  Service* running = nullptr;
  int exitCode = kExitOk;
};
Host* host = nullptr;

void Report(DWORD state, int exitCode = kExitOk) {
  std::lock_guard<std::mutex> lock(host->mutex);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exitCode != kExitOk) {
    s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? ++host->checkPoint : 0;
  s.dwWaitHint = pending ? 10000 : 0;
  SetServiceStatus(host->handle, &s);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING);
      std::lock_guard<std::mutex> lock(host->mutex);
      if (host->running) host->running->Stop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The log's lines to %ProgramData%\OrvaneHID\SERVICE.log, appended to; one
// file per service, since both may run (one after the other) and each moves
// its own aside. A service has no console (nor a usable stderr to reopen):
// without a file its lines would be lost. A log that cannot be had is
// reported where an administrator may look, and the service runs without.
void OpenLog() {
  const LogFileSystem files = PlatformLogFiles(kServiceName);
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base))) {
    files.report(std::string("orvane-serve: no ProgramData folder: no log"));
    return;
  }
  const std::string folder = Utf8(base) + "\\OrvaneHID";
  CoTaskMemFree(base);
  std::string error;
  if (!PrepareLogFolder(folder, &error)) {
    files.report("orvane-serve: no log: " + error);
    return;
  }
  // For the process's life: the log's writer holds it.
  static LogFile* const log =
      new LogFile(folder + "\\" + kServiceName + ".log", kLogRotateBytes, files);
  if (log->Open(&error))
    LogQueue::Stderr().SetOutput(log);
  else
    files.report("orvane-serve: no log: " + error);
}

std::string Narrow(const wchar_t* text) {
  // The code page of main's own argv, which the options are read as.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size - 1));
  return narrow;
}

// Serves until STOP; the exit code for the service control manager.
int Serve(const std::vector<std::string>& args) {
  LogQueue& log = LogQueue::Stderr();
  const char* program = host->program.c_str();
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    log.Printf("%s: %s\n", program, error.c_str());
    return kExitUsage;
  }
  Service service(options);
  int exitCode = kExitFailure;
  if (!service.Start(&error, &exitCode)) {
    log.Printf("%s: %s\n", program, error.c_str());
    return exitCode;
  }
  log.Write(ListeningLine(host->program, options, service.Port(), service.OnIpv6Loopback()));
  const std::string metrics = MetricsListeningLine(host->program, service, options);
  if (!metrics.empty()) log.Write(metrics);
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->running = &service;
  }
  Report(SERVICE_RUNNING);
  service.Run(false);
  std::lock_guard<std::mutex> lock(host->mutex);
  host->running = nullptr;
  return kExitOk;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  host->handle = RegisterServiceCtrlHandlerExW(L"orvane-serve", Control, nullptr);
  if (!host->handle) return;
  Report(SERVICE_START_PENDING);
  OpenLog();
  char started[32] = "";
  const std::time_t now = std::time(nullptr);
  if (const std::tm* utc = std::gmtime(&now))
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S UTC", utc);
  LogQueue::Stderr().Printf("%s: started by the service control manager, %s\n",
                            host->program.c_str(), started);
  // The start parameters (sc start orvane-serve OPTION...) after the
  // installed command line's; argv[0] is the service's name.
  std::vector<std::string> args = host->args;
  for (DWORD i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  host->exitCode = Serve(args);
  LogQueue::Stderr().Printf("%s: stopped\n", host->program.c_str());
  LogQueue::Stderr().Flush(std::chrono::seconds(2));
  Report(SERVICE_STOPPED, host->exitCode);
}

}  // namespace

int RunUnderServiceManager(const std::vector<std::string>& args, const std::string& program) {
  host = new Host;  // for the callbacks; the process ends with it
  host->args = args;
  host->program = program;
  // The name is not looked at for a service that has its process to itself.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"orvane-serve"), ServiceMain},
                                  {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return host->exitCode;
  const DWORD failure = GetLastError();
  if (failure == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    std::fprintf(stderr,
                 "%s: --service: not started by the service control manager; 'sc start %s' "
                 "starts the installed service, and without --service it runs in this console\n",
                 program.c_str(), kServiceName);
  else
    std::fprintf(stderr, "%s: --service: the service control manager refused (error %lu)\n",
                 program.c_str(), failure);
  return kExitFailure;
}

}  // namespace orvane_serve
