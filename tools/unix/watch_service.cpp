// sharegauge-watch under systemd: readiness and the watchdog through the
// notify socket, its lines in the journal by stderr; Windows services are
// Windows'.
#include "watch_service.h"

#include <sys/socket.h>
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
// systemd's journal takes stderr; its priority needs no prefix here.
void Log(LogLevel, const std::string& line) { std::fprintf(stderr, "sharegauge-watch: %s\n", line.c_str()); }

std::string InstallService(const std::vector<std::string>&) { return NoServices; }
std::string UninstallService() { return NoServices; }
int RunService(const std::function<int(std::atomic<bool>&)>&, std::string& error) {
  error = NoServices;
  return 2;
}

}  // namespace watch
