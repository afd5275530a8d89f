// The library's whole shared state: the latest reading of every registered
// path, the one poller of each path, and the locks that guard them.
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
  // All guarded by PollerSleepMutex. A poller is busy (starting, querying or
  // storing) except while it sleeps; a clean-up ends sleeping pollers
  // directly, and a busy one finds the emptied table when it stores.
  bool busy = true;
  bool woken = false;                 // query again now: the path was registered again
  bool dropped = false;               // cleaned up while asleep: end
  PollerSlot* nextDropped = nullptr;  // the clean-up's list of pollers to wake
  // Its own, so that a registration wakes this poller alone.
  std::condition_variable Wakeup;
};

struct DriveSpaceState {
  std::mutex DriveSpaceMutex;
  // Entries leave the table only all at once, so they are carved one after
  // another from a buffer of their own, each key beside its node and none
  // strewn among the pollers' allocations: a read of a large table touches
  // fewer cache lines. Released whole when the table is cleared. Used only
  // under the mutex.
  std::pmr::monotonic_buffer_resource TableMemory;
  // std::less<> lets a read look a path up without building a string.
  std::pmr::map<std::pmr::string, double, std::less<>> DriveSpaceTable{&TableMemory};
  // Counts the clears. Entries leave the table only by a clear, so a
  // poller's place in the table stays valid while this count stays put, and
  // a store need not search the table again.
  std::uint64_t TableClears = 0;
  // The poller serving each path (null while it starts): while a path has
  // one, a registration wakes it instead of starting a second. Guarded by
  // DriveSpaceMutex, and changed only by a poller or with it asleep.
  std::map<std::string, PollerSlot*, std::less<>> Pollers;
  // Pollers sleep on their own lock, never the table's, so that a clean-up
  // waking thousands of them never holds up a read. Taken after
  // DriveSpaceMutex where both are held. A slot is woken only under this
  // lock: a poller cannot leave its sleep, and its slot cannot go, meanwhile.
  std::mutex PollerSleepMutex;
};

// The process's one state, made when the library is loaded and never
// destroyed: detached pollers may still run while the library is unloaded or
// the process exits.
extern DriveSpaceState* const DriveSpaceInstance;
inline DriveSpaceState& DriveSpace() noexcept { return *DriveSpaceInstance; }

}  // namespace sharegauge
