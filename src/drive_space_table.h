// The library's whole shared state (the latest reading of every registered
// path, the one poller serving each path) and the one protocol over it. Only
// drive_space_table.cpp touches the locks and the slot flags; hosts and
// pollers go through the functions below.
#pragma once

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sharegauge.h"

namespace sharegauge {

inline constexpr double NoReading = std::bit_cast<double>(std::uint64_t{SHAREGAUGE_NO_READING_BITS});

using DriveSpaceMap = std::pmr::map<std::pmr::string, double, std::less<>>;

// What one poller shares with the host's calls. It lives in the poller's own
// frame; the poller never leaves while a host's call or a clean-up can still
// reach it.
struct PollerSlot {
  // Guarded by DriveSpaceMutex.
  DriveSpaceMap::iterator entry;  // the path's entry, while entryClears matches the table's clears
  std::uint64_t entryClears = 0;
  PollerSlot* nextCleanedUp = nullptr;  // the clean-up's walk, in the order it wakes them
  // Whom this one releases as it ends: written by the clean-up before it
  // releases the first slot, read by this slot's poller once released.
  PollerSlot* wakeNext[2] = {nullptr, nullptr};

  // Registrations of the path since the poller claimed it: changed under
  // DriveSpaceMutex and sleepMutex both, so read under either.
  std::uint64_t registrations = 0;
  // The count when the current query began; the poller's own.
  std::uint64_t queryRegistrations = 0;

  // Guarded by sleepMutex, the slot's own, so that no two pollers ever wait
  // on one lock.
  std::mutex sleepMutex;
  std::condition_variable wakeup;
  bool asleep = false;
  bool woken = false;      // registered again: query now
  bool cleanedUp = false;  // forgotten by a clean-up while asleep: end once released
  bool released = false;   // the clean-up's wake-up has reached this slot
};

// ---- host side ------------------------------------------------------------

// Registers `path` with NoReading. True if the path has no poller and the
// caller must start one (then PollerStartFailed if that fails); otherwise its
// poller is told to query again at once.
bool RegisterDrive(std::string_view path);
void PollerStartFailed(std::string_view path);

// The path's reading; false when it is not registered. Never waits on a
// query or a sleep.
bool ReadDrive(std::string_view path, double& reading);

// Forgets every path. Sleeping pollers are woken to end without taking the
// table's lock again; busy ones find their path gone when they store.
void ClearDrives();

// After a fork, the child's paths that have no poller any more (once; empty
// in any other process). The caller starts one for each, as for
// RegisterDrive.
std::vector<std::string> TakeDrivesOrphanedByFork();

// ---- poller side ----------------------------------------------------------

// Makes `slot` the poller of `path`, whose start RegisterDrive asked for.
// False if a clean-up overtook the start: the poller ends at once.
bool ClaimDrive(const std::string& path, PollerSlot& slot);

enum class Stored {
  Kept,       // the reading is the path's latest
  Discarded,  // the path was registered again during the query: query again
  Forgotten,  // the path was cleaned up: the poller ends
};
Stored StoreReading(const std::string& path, PollerSlot& slot, double reading);

// Sleeps `period`, or less if the path is registered again. False if a
// clean-up forgot the path meanwhile: the poller ends.
bool SleepFor(PollerSlot& slot, std::chrono::steady_clock::duration period);

}  // namespace sharegauge
