#include "watch_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>
#endif

namespace watch {
namespace {

std::atomic<bool>* stopFlag = nullptr;

}  // namespace

#ifdef _WIN32

const char* const LibraryFileName = "Sharegauge.dll";

std::string ExecutableFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string file(path, length);
  return file.substr(0, file.find_last_of("\\/") + 1);
}

std::vector<std::string> NetworkVolumes() {
  std::vector<std::string> volumes;
  char drives[512];
  const DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
  for (const char* drive = drives; length != 0 && *drive != '\0'; drive += std::strlen(drive) + 1)
    if (GetDriveTypeA(drive) == DRIVE_REMOTE) volumes.emplace_back(drive);
  return volumes;
}

std::string RootVolume() {
  char windows[MAX_PATH];
  if (GetWindowsDirectoryA(windows, MAX_PATH) >= 3) return std::string(windows, 3);
  return "C:\\";
}

namespace {
BOOL WINAPI OnConsoleControl(DWORD) {
  if (stopFlag != nullptr) *stopFlag = true;
  return TRUE;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  stopFlag = &stopRequested;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void EnableTerminalEscapes() {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

namespace {
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_s(&utc, &now);
  return utc;
}
int ProcessId() { return _getpid(); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
  return "cannot replace it (Windows error " + std::to_string(GetLastError()) + ")";
}
}  // namespace

namespace {

// One argument as CommandLineToArgvW reads it back: quoted, with the
// backslashes before a quote, or before the closing one, doubled (a UNC path
// ends in a backslash).
std::string Quoted(const std::string& argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string WindowsError(const std::string& what) {
  return what + " (Windows error " + std::to_string(GetLastError()) + ")";
}

SERVICE_STATUS_HANDLE serviceStatusHandle = nullptr;
const std::function<int(std::atomic<bool>&)>* serviceBody = nullptr;
std::atomic<bool> ServiceStopRequested{false};
int ServiceResult = 0;

void ReportService(DWORD state, DWORD waitHintMs = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = waitHintMs;
  if (state == SERVICE_STOPPED && ServiceResult != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(ServiceResult);
  }
  SetServiceStatus(serviceStatusHandle, &status);
}

// The watcher's loop sees the flag within 50 ms and its clean-up waits on
// no share, so the stop comes well inside the hint even while one hangs.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportService(SERVICE_STOP_PENDING, 5000);
      ServiceStopRequested = true;
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  serviceStatusHandle = RegisterServiceCtrlHandlerExA(ServiceName, OnServiceControl, nullptr);
  if (serviceStatusHandle == nullptr) return;
  ReportService(SERVICE_RUNNING);
  ServiceResult = (*serviceBody)(ServiceStopRequested);
  ReportService(SERVICE_STOPPED);
}

}  // namespace

std::string InstallService(const std::vector<std::string>& arguments) {
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string command = Quoted(std::string(program, length)) + " service run";
  for (const auto& argument : arguments) command += " " + Quoted(argument);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr)
    return GetLastError() == ERROR_ACCESS_DENIED
               ? "installing a service needs administrator rights: run this from an elevated prompt"
               : WindowsError("cannot open the service manager");
  SC_HANDLE service = CreateServiceA(manager, ServiceName, "Sharegauge watch", SERVICE_CHANGE_CONFIG,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string error;
  if (service == nullptr) {
    error = GetLastError() == ERROR_SERVICE_EXISTS
                ? std::string("the service ") + ServiceName +
                      " is installed already ('service uninstall' removes it)"
                : WindowsError("cannot create the service");
  } else {
    char text[] = "Writes the free space of network shares for windows_exporter's textfile collector.";
    SERVICE_DESCRIPTIONA description{text};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return error;
}

std::string UninstallService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return GetLastError() == ERROR_ACCESS_DENIED
               ? "removing a service needs administrator rights: run this from an elevated prompt"
               : WindowsError("cannot open the service manager");
  SC_HANDLE service = OpenServiceA(manager, ServiceName, DELETE | SERVICE_STOP);
  std::string error;
  if (service == nullptr) {
    error = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST
                ? std::string("the service ") + ServiceName + " is not installed"
            : GetLastError() == ERROR_ACCESS_DENIED
                ? "removing a service needs administrator rights: run this from an elevated prompt"
                : WindowsError("cannot open the service");
  } else {
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);  // a stopped one refuses; fine
    if (!DeleteService(service)) error = WindowsError("cannot remove the service");
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return error;
}

int RunService(const std::function<int(std::atomic<bool>&)>& body, std::string& error) {
  serviceBody = &body;
  char name[64];
  std::snprintf(name, sizeof name, "%s", ServiceName);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    error = WindowsError("'service run' is what the service manager starts; install the service instead");
    return 2;
  }
  return ServiceResult;
}

#else

const char* const LibraryFileName = "libSharegauge.so.1";

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0) return "";
  const std::string file(path, static_cast<std::size_t>(length));
  return file.substr(0, file.find_last_of('/') + 1);
}

namespace {
// Mount table fields escape spaces and the like as \ooo octal.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> NetworkVolumes() {
  static const std::set<std::string> network = {
      "nfs",       "nfs4",        "cifs",        "smb3",       "smbfs",          "9p",          "afs",
      "ceph",      "ncpfs",       "coda",        "lustre",     "glusterfs",      "gfs2",        "ocfs2",
      "beegfs",    "gpfs",        "davfs",       "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone",
      "fuse.s3fs", "fuse.cephfs", "fuse.gcsfuse"};
  std::vector<std::string> volumes;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (fields >> device >> point >> type && network.contains(type)) volumes.push_back(Unescape(point));
  }
  return volumes;
}

std::string RootVolume() { return "/"; }

namespace {
void OnStopSignal(int) {
  if (stopFlag != nullptr) *stopFlag = true;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  stopFlag = &stopRequested;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void EnableTerminalEscapes() {}

namespace {
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc;
}
int ProcessId() { return static_cast<int>(getpid()); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? "" : std::strerror(errno);
}
}  // namespace

namespace {
const char* const NoServices =
    "services are for Windows; on Linux the Debian package's systemd unit, sharegauge-watch.service, runs it";
}  // namespace

std::string InstallService(const std::vector<std::string>&) { return NoServices; }
std::string UninstallService() { return NoServices; }
int RunService(const std::function<int(std::atomic<bool>&)>&, std::string& error) {
  error = NoServices;
  return 2;
}

#endif

std::string UtcTimestamp() {
  const std::tm utc = UtcNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ReplaceFile(const std::string& file, const std::string& content) {
  const std::string temporary = file + "." + std::to_string(ProcessId()) + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return std::strerror(errno);
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  const int savedErrno = errno;
  if (std::fclose(out) != 0 || !written) {
    std::remove(temporary.c_str());
    return std::strerror(written ? errno : savedErrno);
  }
  const std::string reason = RenameOver(temporary, file);
  if (!reason.empty()) std::remove(temporary.c_str());
  return reason;
}

void CloseStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::fclose(stdout);
  std::fclose(stderr);
}

}  // namespace watch
