// sharegauge-watch on Windows: the console, files.
#include "watch_os.h"

#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "watch_os_detail.h"
#include "windows_error.h"

namespace watch {
namespace {

// Points at the caller's flag, which must therefore live as long as the handler can run; Windows
// calls that on a thread of its own, hence the atomic.
std::atomic<bool>* StopFlag = nullptr;

}  // namespace

namespace {
BOOL WINAPI OnConsoleControl(DWORD) {
  if (StopFlag != nullptr) *StopFlag = true;
  // TRUE marks the event as handled, so on Ctrl-C the default handler does not end the process and
  // the watcher can stop by its flag.
  return TRUE;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested, bool) {
  // Set before the handler is registered, so an event that comes at once finds the flag.
  StopFlag = &stopRequested;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Windows has no signal to reload by, and every console event is a stop:
// no reload's options are ever taken.
int StopSignal() { return 0; }
bool ReloadRequested() { return false; }
bool TakeReloadRequest() { return false; }
std::string AskToReload(long) { return "a reload is for Linux; on Windows restart the service"; }
std::optional<std::string> OwnFileContent(const std::string&) { return std::nullopt; }

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void EnableTerminalEscapes() {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails where stdout is a file or a pipe, and nothing is changed then; the OR
  // keeps the modes already set.
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void GiveBackFreedMemory() {}

void TerminalSize(int& columns, int& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return;
  // The window's edges are inclusive, hence the + 1: 0 to 119 is 120 columns. The buffer's own
  // size would count the scrollback too.
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_s(&utc, &now);
  return utc;
}
int OwnPid() { return _getpid(); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
  // that readers could see half done.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
  return WithWindowsError("cannot replace it", GetLastError());
}

}  // namespace watch
