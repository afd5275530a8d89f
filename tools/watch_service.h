// sharegauge-watch as a service of its system, and what it says there:
// unix/watch_service.cpp for systemd (readiness, the watchdog, the journal),
// win/watch_service.cpp for the service manager and the event log.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace watch {

// The Windows service. Install registers "sharegauge-watch service run
// ARGUMENTS..." to start automatically; RunService serves the service
// manager, running `body` until a stop or a shutdown sets its flag, and
// returns its status. Elsewhere each of these fails, saying so. Errors are
// one line, empty on success.
inline constexpr const char* ServiceName = "sharegauge-watch";
// In the service: the body has written its first refresh, so the service
// manager hears RUNNING only now; under systemd (NOTIFY_SOCKET set) it
// sends READY=1. Elsewhere it does nothing.
void ServiceReady();
// In a systemd service with a watchdog: the refresh loop still runs, so
// systemd need not abort and restart it. Elsewhere it does nothing.
void ServiceAlive();
// Under systemd: a reload has begun (RELOADING=1); ServiceReady ends it.
// Elsewhere it does nothing.
void ServiceReloading();
// One line on stderr, and in the service also in the Application event log
// with the event type of its level.
enum class LogLevel { Information, Warning, Error };
void Log(LogLevel level, const std::string& line);
inline void Complain(const std::string& line) { Log(LogLevel::Error, line); }
std::string InstallService(const std::vector<std::string>& arguments);
std::string UninstallService();
int RunService(const std::function<int(std::atomic<bool>& stopRequested)>& body, std::string& error);

}  // namespace watch
