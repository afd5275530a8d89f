// The pollers: one thread per registered path that queries its volume once a
// period and stores the answer; the starter, which starts pollers for paths
// left waiting for one; and the host-side calls that start them.
#pragma once

#include <string_view>

namespace sharegauge {

// Registers `path` and starts its poller unless it has one.
void WatchDrive(std::string_view path);

// Starts the starter thread, which the caller has claimed.
void StartStarter() noexcept;

#ifdef SHAREGAUGE_TEST_HOOKS
// Test builds only: called by a poller after it stored a reading and before
// it sleeps.
inline void (*PauseAfterStore)() = nullptr;
#endif

}  // namespace sharegauge
