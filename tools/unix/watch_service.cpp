// sharegauge-watch under systemd: readiness and the watchdog through the
// notify socket, its lines in the journal by stderr; Windows services are
// Windows'.
#include "watch_service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace watch {

namespace {
const char* const NoServices =
    "services are for Windows; on Linux the Debian package's systemd unit, sharegauge-watch.service, runs it";
}  // namespace

namespace {
// One datagram to systemd's notify socket, if this runs under systemd.
void NotifySystemd(const char* message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int notifier = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notifier < 0) return;
  (void)sendto(notifier, message, std::strlen(message), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(notifier);
}
}  // namespace

// Under systemd (Type=notify) the start completes once the first refresh is
// written: a watcher that cannot write its file fails its start instead.
void ServiceReady() { NotifySystemd("READY=1"); }
void ServiceAlive() { NotifySystemd("WATCHDOG=1"); }
void ServiceReloading() { NotifySystemd("RELOADING=1"); }
namespace {
// Whether stderr is systemd's journal: JOURNAL_STREAM names its device and
// inode (sd-daemon(3)), and a line's "<N>" prefix is then its priority.
bool StderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat err {};
  return fstat(STDERR_FILENO, &err) == 0 && err.st_dev == device && err.st_ino == inode;
}
}  // namespace

void Log(LogLevel level, const std::string& line) {
  static const bool journal = StderrIsTheJournal();
  // err, warning and info, so that `journalctl -p warning` shows the problems.
  const char* const priority = !journal                     ? ""
                               : level == LogLevel::Error   ? "<3>"
                               : level == LogLevel::Warning ? "<4>"
                                                            : "<6>";
  std::fprintf(stderr, "%ssharegauge-watch: %s\n", priority, line.c_str());
}

std::string InstallService(const std::vector<std::string>&) { return NoServices; }
std::string UninstallService() { return NoServices; }
int RunService(const std::function<int(std::atomic<bool>&)>&, std::string& error) {
  error = NoServices;
  return 2;
}

}  // namespace watch
