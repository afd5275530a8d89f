// sharegauge-watch as a Windows service: install, uninstall, and the body
// that serves the service manager.
#include "watch_service.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "watch_os.h"
#include "windows_error.h"

namespace watch {

namespace {

// The event of the program's message table (sharegauge-watch.mc) that is the
// line itself, so that Event Viewer shows it as it stands.
constexpr DWORD LineEvent = 1;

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

std::string WindowsError(const std::string& what) { return WithWindowsError(what, GetLastError()); }

SERVICE_STATUS_HANDLE ServiceStatusHandle = nullptr;
const std::function<int(std::atomic<bool>&)>* ServiceBody = nullptr;
std::atomic<bool> ServiceStopRequested{false};
int ServiceResult = 0;

bool InService = false;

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

// RUNNING comes from ServiceReady once the first refresh is written: a
// service that cannot write its file fails its start, with its exit status as
// the service-specific code, instead of stopping later with no word.
void WINAPI ServiceMain(DWORD, char**) {
  ServiceStatusHandle = RegisterServiceCtrlHandlerExA(ServiceName, OnServiceControl, nullptr);
  if (ServiceStatusHandle == nullptr) return;
  InService = true;
  ReportService(SERVICE_START_PENDING, 30000);
  ServiceResult = (*ServiceBody)(ServiceStopRequested);
  if (ServiceResult != 0) Complain("stopped, exit status " + std::to_string(ServiceResult));
  ReportService(SERVICE_STOPPED);
}

}  // namespace

void ServiceReady() {
  if (InService) ReportService(SERVICE_RUNNING);
}

// The service manager has no watchdog.
void ServiceAlive() {}
void ServiceReloading() {}

void Log(LogLevel level, const std::string& line) {
  std::fprintf(stderr, "sharegauge-watch: %s\n", line.c_str());
  if (!InService) return;
  const WORD type = level == LogLevel::Error     ? EVENTLOG_ERROR_TYPE
                    : level == LogLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  // Event 1 of the program's message table is the line itself (%1).
  if (HANDLE source = RegisterEventSourceA(nullptr, ServiceName)) {
    const char* strings[] = {line.c_str()};
    ReportEventA(source, type, 0, LineEvent, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
}

// Where Event Viewer looks up the text of the service's events: the
// program's own message table.
const std::string EventSourceKey =
    std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + ServiceName;

void AddEventSource(const std::string& program) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventSourceKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "sharegauge-watch: %s; Event Viewer will not find the text of its events\n",
                 WindowsError("cannot register the event source").c_str());
    return;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                 static_cast<DWORD>(program.size() + 1));
  RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
}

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
  SC_HANDLE service =
      CreateServiceA(manager, ServiceName, "Sharegauge watch", SERVICE_CHANGE_CONFIG | SERVICE_START,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                     nullptr, nullptr, nullptr, nullptr, nullptr);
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
    // Any end but a stop is restarted a minute later, also an exit with an
    // error status rather than a crash.
    SC_ACTION restart[] = {
        {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    SERVICE_FAILURE_ACTIONS_FLAG onNonCrash{TRUE};
    // Not every service manager knows these (Wine's does not): the service
    // then runs without them, and the install says so.
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions) ||
        !ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrash))
      std::fprintf(stderr, "sharegauge-watch: %s; set \"restart the service\" on its Recovery tab instead\n",
                   WindowsError("the service manager refused recovery actions").c_str());
    AddEventSource(std::string(program, length));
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
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKey.c_str());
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

}  // namespace watch
