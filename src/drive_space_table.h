// The library's whole shared state: the latest reading of every registered
// path, the one poller of each path, and the mutex that guards both.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>

namespace sharegauge {

// The quiet NaN with its sign bit set; hosts may compare its bits.
inline constexpr double NoReading = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

// What a path's live poller shares with the host's calls. Held by the poller
// and, while the poller still serves its path, by DriveSpaceState::Pollers.
struct PollerSlot {
  // Guarded by DriveSpaceMutex: starting, querying or storing, as opposed to
  // asleep (or about to be). A clean-up ends only asleep pollers directly;
  // a busy one finds out from the table when it next takes the lock.
  bool busy = true;
  // The poller sleeps on its own mutex and condition variable: a clean-up
  // that wakes thousands of pollers does not queue them all on the table's
  // lock, and a re-registration wakes only its own poller.
  std::mutex WakeMutex;
  std::condition_variable Wakeup;
  bool woken = false;    // guarded by WakeMutex: query again now
  bool dropped = false;  // guarded by WakeMutex: cleaned up while asleep; end
};

struct DriveSpaceState {
  std::mutex DriveSpaceMutex;
  // Entries and their keys come from a pool of their own, packed together
  // rather than strewn among the pollers' allocations: a read of a large
  // table then touches fewer cache lines. Used only under the mutex.
  std::pmr::unsynchronized_pool_resource TablePool;
  // std::less<> lets a read look a path up without building a string.
  std::pmr::map<std::pmr::string, double, std::less<>> DriveSpaceTable{&TablePool};
  // The poller serving each path, if any: while a path has one here, a
  // registration wakes it instead of starting a second one. Guarded by
  // DriveSpaceMutex.
  std::map<std::string, std::shared_ptr<PollerSlot>, std::less<>> Pollers;
};

// The process's one state, made when the library is loaded and never
// destroyed: detached pollers may still run while the library is unloaded or
// the process exits.
extern DriveSpaceState* const DriveSpaceInstance;
inline DriveSpaceState& DriveSpace() noexcept { return *DriveSpaceInstance; }

}  // namespace sharegauge
