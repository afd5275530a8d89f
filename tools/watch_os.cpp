#include "watch_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "filesystem_types.h"

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace watch {
namespace {

std::atomic<bool>* StopFlag = nullptr;

}  // namespace

#ifdef _WIN32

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

// Asking Windows for a volume's filesystem would touch the share.
Filesystem FilesystemOf(const std::string&) { return {}; }

ErrorKind KindOfError(int error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ErrorKind::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOGON_FAILURE:
      return ErrorKind::Denied;
    default:
      return ErrorKind::Other;
  }
}

std::string ErrorText(int error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.'))
    --length;
  const std::string said = length > 0 ? std::string(text, length) : "error";
  return said + " (Windows error " + std::to_string(error) + ")";
}

namespace {
BOOL WINAPI OnConsoleControl(DWORD) {
  if (StopFlag != nullptr) *StopFlag = true;
  return TRUE;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  StopFlag = &stopRequested;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void EnableTerminalEscapes() {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void TerminalSize(int& columns, int& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return;
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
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

SERVICE_STATUS_HANDLE ServiceStatusHandle = nullptr;
const std::function<int(std::atomic<bool>&)>* ServiceBody = nullptr;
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
  SetServiceStatus(ServiceStatusHandle, &status);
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
  ServiceStatusHandle = RegisterServiceCtrlHandlerExA(ServiceName, OnServiceControl, nullptr);
  if (ServiceStatusHandle == nullptr) return;
  ReportService(SERVICE_RUNNING);
  ServiceResult = (*ServiceBody)(ServiceStopRequested);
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
  ServiceBody = &body;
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

namespace {
struct Mount {
  std::string point, type, source;
};

// /proc/self/mountinfo: "id parent major:minor root point options [tags] - type source super".
std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    while (fields >> field && field != "-") {
    }
    Mount mount{Unescape(point), "", ""};
    if (fields >> mount.type >> mount.source) mounts.push_back(std::move(mount));
  }
  return mounts;
}

bool Holds(const std::string& point, const std::string& path) {
  if (point == "/") return path.starts_with("/");
  return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}
}  // namespace

std::vector<std::string> NetworkVolumes() {
  std::vector<std::string> volumes;
  std::set<std::string> seen;  // a mount stacked on another is the same point
  for (const Mount& mount : Mounts())
    if (sharegauge::IsNetworkFilesystemType(mount.type) && seen.insert(mount.point).second)
      volumes.push_back(mount.point);
  return volumes;
}

// The last mount at the deepest point holding the path: the one on top.
Filesystem FilesystemOf(const std::string& path) {
  std::string wanted = path;
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  Filesystem found;
  std::size_t deepest = 0;
  for (const Mount& mount : Mounts()) {
    if (Holds(mount.point, wanted) && mount.point.size() >= deepest) {
      deepest = mount.point.size();
      found = {mount.type, mount.source};
    }
  }
  return found;
}

ErrorKind KindOfError(int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
    return ErrorKind::Missing;
  if (error == EACCES || error == EPERM) return ErrorKind::Denied;
  return ErrorKind::Other;
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string RootVolume() { return "/"; }

namespace {
void OnStopSignal(int) {
  if (StopFlag != nullptr) *StopFlag = true;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  StopFlag = &stopRequested;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void EnableTerminalEscapes() {}

void TerminalSize(int& columns, int& rows) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return;
  columns = size.ws_col;
  rows = size.ws_row;
}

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

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string UtcTimestamp() {
  const std::tm utc = UtcNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ReplaceFileContent(const std::string& file, const std::string& content) {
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
