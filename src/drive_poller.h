// The pollers: one thread per registered path that queries its volume once a
// period and stores the reading, and the host-side calls that start them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sharegauge {

// Free bytes as free GiB: the nearest double to the unsigned count, times 2^-30.
constexpr double ReadingFromBytes(std::uint64_t freeBytes) noexcept {
  return static_cast<double>(freeBytes) * 0x1p-30;
}

// Registers `path` and starts its poller unless it has one.
void WatchDrive(std::string_view path);

// In a forked child, starts a poller for every path the parent's pollers
// served; elsewhere returns at once.
void RestartPollersAfterFork();

// Body of a path's poller thread: claims the path, then queries, stores and
// sleeps until a clean-up forgets the path.
void PollNetworkDrive(std::string path) noexcept;

}  // namespace sharegauge
