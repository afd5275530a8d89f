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

// What a path's live poller shares with the host's calls. It lives in the
// poller's own frame; DriveSpaceState::Pollers points to it while the poller
// serves its path.
struct PollerSlot {
  // Guarded by DriveSpaceMutex: querying or storing, as opposed to asleep or
  // about to be. A clean-up ends asleep pollers directly; a busy one finds
  // out from the table when it next stores.
  bool busy = true;
  bool woken = false;    // guarded by PollerSleepMutex: query again now
  bool dropped = false;  // guarded by PollerSleepMutex: cleaned up; end
};

struct DriveSpaceState {
  std::mutex DriveSpaceMutex;
  // Entries and their keys come from a pool of their own, packed together
  // rather than strewn among the pollers' allocations: a read of a large
  // table then touches fewer cache lines. Used only under the mutex.
  std::pmr::unsynchronized_pool_resource TablePool;
  // std::less<> lets a read look a path up without building a string.
  std::pmr::map<std::pmr::string, double, std::less<>> DriveSpaceTable{&TablePool};
  // The poller serving each path (null while it starts): while a path has
  // one, a registration wakes it instead of starting a second. Guarded by
  // DriveSpaceMutex, and changed only by a poller or with it asleep.
  std::map<std::string, PollerSlot*, std::less<>> Pollers;
  // Pollers sleep on their own lock, never the table's, so that a clean-up
  // waking thousands of them at once never holds up a read. Taken after
  // DriveSpaceMutex where both are held; notified with neither held.
  std::mutex PollerSleepMutex;
  std::condition_variable PollerWakeup;
};

// The process's one state, made when the library is loaded and never
// destroyed: detached pollers may still run while the library is unloaded or
// the process exits.
extern DriveSpaceState* const DriveSpaceInstance;
inline DriveSpaceState& DriveSpace() noexcept { return *DriveSpaceInstance; }

}  // namespace sharegauge
