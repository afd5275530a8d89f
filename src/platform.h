// What the library needs from the operating system beyond the standard
// library. One implementation per OS; tests link a fake in its place.
#pragma once

#include <cstdint>
#include <string>

namespace sharegauge {

// Total free bytes of the volume that holds `path` (not the caller's quota
// share). False when the query fails; `freeBytes` is then unspecified.
// May block for as long as the OS takes; never called under a lock.
bool QueryFreeBytes(const std::string& path, std::uint64_t& freeBytes) noexcept;

// Runs PollNetworkDrive(path) on a new detached thread that keeps the
// library's code loaded until it returns. False if the thread could not be
// started; nothing is then left running.
bool StartPoller(const std::string& path) noexcept;

}  // namespace sharegauge
