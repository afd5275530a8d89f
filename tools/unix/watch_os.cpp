// sharegauge-watch on Linux: signals, the terminal, files.
#include "watch_os.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "watch_os_detail.h"

namespace watch {
namespace {

// Turns signals into atomic flags that the rest of the program polls, and wraps the file,
// terminal, clock and memory calls it needs from Linux. HandleStopSignals has to run first: until
// then no handler is installed and the flags stay as they started. The handlers only store values;
// acting on a stop or a reload is left to the callers.
std::atomic<bool>* StopFlag = nullptr;

}  // namespace

namespace {
std::atomic<int> OtherStopSignal{0};
std::atomic<bool> ReloadAsked{false};

void OnStopSignal(int signal) {
  // Stored before the stop flag, so whoever sees the flag set also finds the number; SIGINT and
  // SIGTERM leave it 0.
  if (signal != SIGINT && signal != SIGTERM) OtherStopSignal = signal;
  if (StopFlag != nullptr) *StopFlag = true;
}
void OnReloadSignal(int) { ReloadAsked = true; }
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested, bool reloadOnHangup) {
  // Set before any handler is installed, and never cleared, so the caller's flag must outlive
  // every later signal.
  StopFlag = &stopRequested;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // Each signal whose default ends the process and that no fault of its own
  // raises (SIGQUIT, SIGXCPU and SIGXFSZ dump core, but come from outside or
  // a limit); those that a crash raises (SIGSEGV, SIGABRT, ...) keep their default.
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE,
                           SIGXCPU, SIGXFSZ, SIGPOLL, SIGSTKFLT, SIGPWR})
    sigaction(signal, &action, nullptr);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaction(signal, &action, nullptr);
  struct sigaction hangup {};
  hangup.sa_handler = reloadOnHangup ? OnReloadSignal : OnStopSignal;
  sigaction(SIGHUP, &hangup, nullptr);
}

int StopSignal() { return OtherStopSignal; }
bool ReloadRequested() { return ReloadAsked; }
// Reads and clears in one step, so a hangup arriving meanwhile is not lost; several before one
// call count as one.
bool TakeReloadRequest() { return ReloadAsked.exchange(false); }

std::string AskToReload(long pid) {
  // kill() takes 0 and negative numbers as process groups or every process, and 1 is init.
  if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return "no such process to reload";
  if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) return std::strerror(errno);
  return "";
}

std::optional<std::string> OwnFileContent(const std::string& file) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO without
  // a writer from blocking the open.
  const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> content;
  // Checked on the open descriptor, so the file examined is the one read, even if the path is
  // replaced meanwhile.
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
    content.emplace();
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
      content->append(buffer, static_cast<std::size_t>(got));
    // A failed read discards the part already read; an empty file still gives an empty string, not
    // nullopt.
    if (got < 0) content.reset();
  }
  close(descriptor);
  return content;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void EnableTerminalEscapes() {}

void GiveBackFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void TerminalSize(int& columns, int& rows) {
  winsize size{};
  // On failure, as when stdout is no terminal, both arguments keep the caller's values.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return;
  columns = size.ws_col;
  rows = size.ws_row;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc;
}
int OwnPid() { return static_cast<int>(getpid()); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? "" : std::strerror(errno);
}

}  // namespace watch
