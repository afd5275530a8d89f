#pragma once

#include <cstdint>
#include <string>

namespace sharegauge {

// Free bytes as free GiB: the nearest double to the unsigned count, times 2^-30.
constexpr double ReadingFromBytes(std::uint64_t freeBytes) noexcept {
  return static_cast<double>(freeBytes) * 0x1p-30;
}

// Body of a path's poller thread. The caller has inserted the path's slot in
// DriveSpace().Pollers; the poller erases it when it ends, which it does as
// soon as the path is no longer registered.
void PollNetworkDrive(std::string path) noexcept;

}  // namespace sharegauge
