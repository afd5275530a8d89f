// The library's whole shared state (the latest reading of every registered
// path, the one poller serving each path, the paths waiting for a poller)
// and the one protocol over it. Only drive_state.cpp touches the
// writers' lock, the slot flags and the fork state; hosts, pollers and the
// starter go through the functions below. Reads go through the lock-free
// index of drive_index.h and take no lock at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drive_index.h"
#include "drive_status.h"  // DescribeDrive and WantReadOnlyFlags, defined with the rest of the protocol
#include "platform.h"

namespace sharegauge {

// Free bytes as free GiB: the nearest double to the unsigned count, divided
// by 2^30, which is exact.
constexpr double ReadingFromBytes(std::uint64_t freeBytes) noexcept {
  return static_cast<double>(freeBytes) / SHAREGAUGE_BYTES_PER_GIB;
}

// What one poller shares with the host's calls. It lives in the poller's own
// frame; the poller never leaves while a host's call or a clean-up can still
// reach it.
struct PollerSlot {
  // Guarded by DriveSpaceMutex.
  DriveEntry* entry = nullptr;  // the path's entry, while entryCleanupCount is the table's count
  std::uint64_t entryCleanupCount = 0;
  PollerSlot* nextCleanedUp = nullptr;  // the clean-up's walk, in the order it wakes them
  // Whom this one releases as it ends: written by the clean-up before it
  // releases the first slot, read by this slot's poller once released.
  PollerSlot* wakeNext[2] = {nullptr, nullptr};

  // Registrations of the path since the poller claimed it: changed under
  // DriveSpaceMutex, read by the poller without it as its sleep ends.
  std::atomic<std::uint64_t> registrations{0};
  // The count when the current query began; the poller's own.
  std::uint64_t queryRegistrations = 0;

  // Where the poller is: Querying from the end of a sleep until the answer
  // is stored and what it asks apart after it is done, Between from then
  // until it sleeps out its period, CleanedUp once a clean-up forgot it
  // Between (it ends once released). Changed by the poller, and by a
  // clean-up from Between to CleanedUp, with no lock, so that a clean-up
  // never waits for a poller.
  std::atomic<unsigned> phase{Querying};
  static constexpr unsigned Querying = 0, Between = 1, CleanedUp = 2;

  // What the poller sleeps on between queries. Bits of its signal: Woken,
  // registered again, so query now (set under DriveSpaceMutex); Released,
  // the clean-up's wake-up has reached this slot.
  Sleeper sleeper;
  static constexpr std::uint32_t Woken = 1, Released = 2;
  // The first slot a clean-up releases: its poller frees what the clean-up
  // forgot before it wakes the others. Set by the clean-up before it
  // releases the slot.
  bool freesForgotten = false;

  // When the running query began (steady clock, nanoseconds), 0 between
  // queries: written by the poller alone, read under DriveSpaceMutex.
  std::atomic<std::int64_t> queryStartedNs{0};
  // The same for the questions asked apart once a reading is stored (the
  // read-only flag, the memo's facts); 0 while none runs.
  std::atomic<std::int64_t> askingApartSinceNs{0};
  // When the flag was last asked for, and in which generation of entries
  // (CleanupCount): the poller's own, changed under DriveSpaceMutex.
  std::int64_t readOnlyAskedNs = 0;
  std::uint64_t readOnlyAskedCleanupCount = 0;
};

// ---- host side ------------------------------------------------------------

// Registers `path` with NoReading. True if the path has no poller and the
// caller must start one (then PollerStartFailed if that fails); otherwise its
// poller is told to query again at once.
bool RegisterDrive(std::string_view path);
// Queues the path for the starter. True if the caller must start the starter.
bool PollerStartFailed(std::string_view path) noexcept;

// The path's reading; false when it is not registered. Takes no lock and
// never waits. Sets `startStarter` when the caller must start the starter
// (a path waits for its poller and no starter runs).
bool ReadDrive(std::string_view path, double& reading, bool& startStarter) noexcept;

// Forgets every path. Sleeping pollers are woken to end without taking the
// table's lock again (but the first, which frees what was forgotten, so that
// the call itself frees nothing while pollers sleep); querying ones find
// their path gone when they store.
void ClearDrives();

// ---- the starter: the one thread that starts pollers for paths waiting ----
// for one (used in a forked child, or refused a thread), while any waits.

// How long a poller sleeps after each stored answer.
inline constexpr auto PollPeriod = std::chrono::seconds(SHAREGAUGE_POLL_PERIOD_SECONDS);
// How long after a refused start anything tries again: the starter's own
// retries, and the first claim after the OS refused the starter itself.
inline constexpr auto StarterRetryPeriod = PollPeriod;

// True if no starter runs while paths wait, and the OS did not refuse one
// within the last StarterRetryPeriod: the caller must start one.
bool ClaimStarterIfWanted() noexcept;
void StarterStartFailed() noexcept;
// The paths whose pollers the starter must start now (each then registered
// as starting). Empty when none waits: the starter then ends. Throws
// std::bad_alloc, leaving every path queued.
std::vector<std::string> TakeDrivesAwaitingPollers();

#ifdef SHAREGAUGE_TEST_HOOKS
// Test builds only: called as each waiting path is copied out, so that a
// test can make that copy fail.
inline void (*CopyingAwaitingPath)() = nullptr;
// Test builds only: forgets what otherwise outlives every clean-up (what was
// learnt of every path's volume, the wish for read-only flags), so that each
// test starts afresh.
void ForgetWhatCleanupsKeep();
// Test builds only: how many tables and entries that no path holds any more
// are not yet freed (ReclaimRetired first tries once more).
std::size_t RetiredNotFreed();
#endif

// ---- poller side ----------------------------------------------------------

// Makes `slot` the poller of `path`, whose start was asked for. False if a
// clean-up overtook the start: the poller ends at once.
bool ClaimDrive(const std::string& path, PollerSlot& slot);

enum class Stored {
  Kept,       // the reading is the path's latest
  Discarded,  // the path was registered again during the query: query again
  Forgotten,  // the path was cleaned up: the poller ends
};
// Stores what the query brought (`succeeded` false: it failed). Sets
// `askReadOnly` when the answer is kept and the read-only flag, which it
// did not bring, is wanted and due. Where that or answer.factsDue asks
// more of a kept answer, the caller asks it apart now (QueryReadOnly,
// RefreshVolumeMemo) and calls StoreAskedApart before it sleeps; the slot
// counts as querying meanwhile, so that no clean-up waits for it.
Stored StoreAnswer(const std::string& path, PollerSlot& slot, bool succeeded, const VolumeAnswer& answer,
                   bool& askReadOnly);
// Ends what StoreAnswer left to be asked apart: stores the flag that
// QueryReadOnly brought (`readOnlyKnown` false: not asked, or it failed;
// the last known flag stays) beside the reading StoreAnswer kept.
Stored StoreAskedApart(const std::string& path, PollerSlot& slot, bool readOnlyKnown, bool readOnly);
// How long a flag asked for apart is taken as it was: a valid reading asks
// for it again only once this has passed, or once the path's entry is
// another, so that a slow flag costs the readings little.
inline constexpr auto ReadOnlyAskedAgainAfter = std::chrono::seconds(30);

// Sleeps `period`, or less if the path is registered again. False if a
// clean-up forgot the path meanwhile: the poller ends.
bool SleepFor(PollerSlot& slot, std::chrono::steady_clock::duration period);

// Marks the start of the slot's next query.
void BeginQuery(PollerSlot& slot) noexcept;

}  // namespace sharegauge
