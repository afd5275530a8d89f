// sharegauge-watch on Linux: mounts, signals, the terminal, files.
#include "watch_os.h"

#include <mntent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

#include "filesystem_types.h"
#include "mount_tables.h"
#include "watch_os_detail.h"

namespace watch {
namespace {

std::atomic<bool>* StopFlag = nullptr;

}  // namespace

namespace {
struct Mount {
  std::string point, type, source;
};

// The mounts this process sees (getmntent decodes the octal escapes of
// spaces and the like).
std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  sharegauge::ForEachMount("/proc/self/mounts", [&mounts](auto point, auto type, auto source) {
    mounts.push_back({std::string(point), std::string(type), std::string(source)});
  });
  return mounts;
}
}  // namespace

std::vector<std::string> NetworkVolumes() {
  std::vector<std::string> volumes;
  std::set<std::string> seen;  // a mount stacked on another is the same point
  for (const Mount& mount : Mounts())
    if (sharegauge::IsNetworkOrFuseFilesystem(mount.type) && seen.insert(mount.point).second)
      volumes.push_back(mount.point);
  return volumes;
}

// For each path, the last mount at the deepest point holding it: the one on
// top. The table is read once for all of them.
std::vector<Filesystem> FilesystemsOf(const std::vector<std::string>& paths) {
  const std::vector<Mount> mounts = Mounts();
  std::vector<Filesystem> found(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Mount* top = sharegauge::DeepestHolding(
        mounts, paths[i], [](const Mount& mount) { return std::string_view(mount.point); });
    if (top != nullptr) found[i] = {top->type, top->source};
  }
  return found;
}

ErrorKind KindOfError(int error) {
  // A name too long for the system names nothing that could exist: a failure, not a missing share.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return ErrorKind::Missing;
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
