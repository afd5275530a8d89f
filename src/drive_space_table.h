// The library's whole shared state: the latest reading of every registered
// path, the one poller of each path, and the mutex that guards both.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory_resource>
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
  // Entries and their keys come from a pool of their own, packed together
  // rather than strewn among the pollers' allocations: a read of a large
  // table then touches fewer cache lines. Used only under the mutex.
  std::pmr::unsynchronized_pool_resource TablePool;
  // std::less<> lets a read look a path up without building a string.
  std::pmr::map<std::pmr::string, double, std::less<>> DriveSpaceTable{&TablePool};
  std::map<std::string, PollerSlot, std::less<>> Pollers;
  // Pollers sleep on this between queries; it is waited on with
  // DriveSpaceMutex and notified after the mutex is released.
  std::condition_variable PollerWakeup;
};

// The process's one state, made when the library is loaded and never
// destroyed: detached pollers may still run while the library is unloaded or
// the process exits.
extern DriveSpaceState* const DriveSpaceInstance;
inline DriveSpaceState& DriveSpace() noexcept { return *DriveSpaceInstance; }

}  // namespace sharegauge
