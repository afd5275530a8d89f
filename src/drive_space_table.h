// The library's whole shared state: the latest reading of every registered
// path, the one poller of each path, and the mutex that guards both.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sharegauge {

// The quiet NaN with its sign bit set; hosts may compare its bits.
inline constexpr double NoReading = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

// A live poller thread of one path. The thread erases its own slot, under the
// mutex, when it ends; while the slot exists no second poller is started.
struct PollerSlot {
  bool rescan = false;  // query again at once: re-registered or cleaned up
};

struct DriveSpaceState {
  std::mutex DriveSpaceMutex;
  // std::less<> lets a read look a path up without building a std::string.
  std::map<std::string, double, std::less<>> DriveSpaceTable;
  std::map<std::string, PollerSlot, std::less<>> Pollers;
  // Pollers sleep on this between queries; it is waited on with
  // DriveSpaceMutex and notified after the mutex is released.
  std::condition_variable PollerWakeup;
};

// The process's one state. It is never destroyed: detached pollers may still
// run while the library is unloaded or the process exits.
DriveSpaceState& DriveSpace() noexcept;

}  // namespace sharegauge
