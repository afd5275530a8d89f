#include "drive_space_table.h"

#include <atomic>

#include "platform.h"

// Lock order: DriveSpaceMutex, then one slot's sleepMutex. No lock is held
// across a query, a thread start or a wait, except a slot's own sleepMutex
// inside its own wait.

namespace sharegauge {
namespace {

// Made when the library is loaded and never destroyed, so that no static
// destructor runs under a poller while the library unloads or the process
// exits.
//
// Entries leave the table only all at once, so they are carved one after
// another from a buffer of their own, each key beside its node and none
// strewn among the pollers' allocations, and the buffer is released whole at
// each clear.
std::pmr::monotonic_buffer_resource& TableMemory = *new std::pmr::monotonic_buffer_resource;
DriveSpaceMap& DriveSpaceTable = *new DriveSpaceMap(&TableMemory);
std::mutex& DriveSpaceMutex = *new std::mutex;

// Guarded by DriveSpaceMutex. A poller's cached place in the table stays
// valid while this count of clears stays put.
std::uint64_t TableClears = 0;
// The poller serving each path; null while it starts. While a path has one,
// a registration wakes it instead of starting a second.
using PollerMap = std::map<std::string, PollerSlot*, std::less<>>;
PollerMap& Pollers = *new PollerMap;
// Paths whose pollers a fork left behind, for the child's next call to start.
std::vector<std::string>& OrphanedDrives = *new std::vector<std::string>;

// Set in a forked child, whose Pollers name slots on the stacks of threads
// that it does not have; then OrphansWaiting until OrphanedDrives is taken.
// Read without the lock so that reads stay cheap.
std::atomic<bool> PollersLostInFork{false};
std::atomic<bool> OrphansWaiting{false};

// A fork copies only the calling thread: the lock is taken across it so that
// the child never inherits it held by a thread that is not there.
void BeforeFork() { DriveSpaceMutex.lock(); }
void AfterForkInParent() { DriveSpaceMutex.unlock(); }
void AfterForkInChild() {
  PollersLostInFork.store(true, std::memory_order_relaxed);
  DriveSpaceMutex.unlock();
}
[[maybe_unused]] const bool ForksWatched = (WatchForks(BeforeFork, AfterForkInParent, AfterForkInChild), true);

// Under DriveSpaceMutex, in a forked child: forgets the dead slots without
// touching them, and hands every registered path to the next caller of
// TakeDrivesOrphanedByFork. With `starting`, their places are kept for the
// pollers that will be started.
void ForgetPollersLostInFork(bool starting) {
  if (!PollersLostInFork.load(std::memory_order_relaxed)) return;
  Pollers.clear();
  OrphanedDrives.clear();
  if (starting) {
    for (const auto& [path, reading] : DriveSpaceTable) {
      Pollers.emplace(path, nullptr);
      OrphanedDrives.emplace_back(path);
    }
  }
  OrphansWaiting.store(!OrphanedDrives.empty(), std::memory_order_relaxed);
  PollersLostInFork.store(false, std::memory_order_relaxed);
}

// Lets a cleaned-up slot end. Its poller cannot leave its wait, and so its
// slot cannot go, until this lock is released.
void Release(PollerSlot& slot) {
  std::lock_guard sleep(slot.sleepMutex);
  slot.released = true;
  slot.wakeup.notify_one();
}

// Under DriveSpaceMutex.
void Retire(std::string_view path, const PollerSlot& slot) {
  const auto poller = Pollers.find(path);
  if (poller != Pollers.end() && poller->second == &slot) Pollers.erase(poller);
}

}  // namespace

bool RegisterDrive(std::string_view path) {
  std::lock_guard lock(DriveSpaceMutex);
  ForgetPollersLostInFork(true);
  const auto entry = DriveSpaceTable.lower_bound(path);
  if (entry != DriveSpaceTable.end() && entry->first == path)
    entry->second = NoReading;
  else
    DriveSpaceTable.emplace_hint(entry, path, NoReading);
  const auto poller = Pollers.lower_bound(path);
  if (poller == Pollers.end() || poller->first != path) {
    Pollers.emplace_hint(poller, path, nullptr);
    return true;
  }
  // A null slot is a poller still starting, which claims the path after
  // this and so queries for this registration.
  if (PollerSlot* slot = poller->second) {
    std::lock_guard sleep(slot->sleepMutex);
    ++slot->registrations;
    slot->woken = true;
    slot->wakeup.notify_one();
  }
  return false;
}

void PollerStartFailed(std::string_view path) {
  std::lock_guard lock(DriveSpaceMutex);
  const auto poller = Pollers.find(path);
  if (poller != Pollers.end() && poller->second == nullptr) Pollers.erase(poller);
}

bool ReadDrive(std::string_view path, double& reading) {
  std::lock_guard lock(DriveSpaceMutex);
  const auto entry = DriveSpaceTable.find(path);
  if (entry == DriveSpaceTable.end()) return false;
  reading = entry->second;
  return true;
}

void ClearDrives() {
  PollerSlot* first = nullptr;
  // The busy pollers' entries, moved out of Pollers without allocating; the
  // two are swapped, so that the forgotten entries are freed after the lock.
  PollerMap busy;
  {
    std::lock_guard lock(DriveSpaceMutex);
    ForgetPollersLostInFork(false);
    DriveSpaceTable.clear();
    TableMemory.release();
    ++TableClears;
    // Sleeping pollers are forgotten here and linked, in the order of this
    // walk, into a binary tree: each woken one wakes two more as it ends, so
    // the wake-up spreads over the pollers' own threads instead of holding
    // this call or any lock. Busy ones (starting or querying) keep their
    // places: they find the path gone when they store, or serve it again if
    // it is registered again meanwhile.
    PollerSlot* last = nullptr;
    PollerSlot* parent = nullptr;
    int children = 0;
    for (auto poller = Pollers.begin(); poller != Pollers.end();) {
      const auto current = poller++;
      PollerSlot* slot = current->second;
      bool asleep = false;
      if (slot != nullptr) {
        std::lock_guard sleep(slot->sleepMutex);
        asleep = slot->asleep;
        slot->cleanedUp = asleep;
      }
      if (!asleep) {
        busy.insert(busy.end(), Pollers.extract(current));
        continue;
      }
      if (first == nullptr) {
        first = parent = last = slot;
        continue;
      }
      last->nextCleanedUp = slot;
      last = slot;
      parent->wakeNext[children] = slot;
      if (++children == 2) {
        children = 0;
        parent = parent->nextCleanedUp;
      }
    }
    Pollers.swap(busy);
  }
  if (first != nullptr) Release(*first);
}

std::vector<std::string> TakeDrivesOrphanedByFork() {
  if (!PollersLostInFork.load(std::memory_order_relaxed) && !OrphansWaiting.load(std::memory_order_relaxed))
    return {};
  std::lock_guard lock(DriveSpaceMutex);
  ForgetPollersLostInFork(true);
  std::vector<std::string> orphans = std::move(OrphanedDrives);
  OrphanedDrives.clear();
  OrphansWaiting.store(false, std::memory_order_relaxed);
  return orphans;
}

bool ClaimDrive(const std::string& path, PollerSlot& slot) {
  std::lock_guard lock(DriveSpaceMutex);
  const auto poller = Pollers.find(path);
  if (poller == Pollers.end() || poller->second != nullptr) return false;
  const auto entry = DriveSpaceTable.find(std::string_view(path));
  if (entry == DriveSpaceTable.end()) {
    Pollers.erase(poller);
    return false;
  }
  slot.entry = entry;
  slot.entryClears = TableClears;
  poller->second = &slot;
  return true;
}

Stored StoreReading(const std::string& path, PollerSlot& slot, double reading) {
  std::lock_guard lock(DriveSpaceMutex);
  if (slot.entryClears != TableClears) {
    slot.entry = DriveSpaceTable.find(std::string_view(path));
    slot.entryClears = TableClears;
    if (slot.entry == DriveSpaceTable.end()) {
      Retire(path, slot);
      return Stored::Forgotten;
    }
  }
  if (slot.registrations != slot.queryRegistrations) {
    // The answer is older than the latest registration, which promised no
    // reading until a query completes: the next query is for it.
    std::lock_guard sleep(slot.sleepMutex);
    slot.queryRegistrations = slot.registrations;
    slot.woken = false;
    return Stored::Discarded;
  }
  slot.entry->second = reading;
  return Stored::Kept;
}

bool SleepFor(PollerSlot& slot, std::chrono::steady_clock::duration period) {
  const auto due = std::chrono::steady_clock::now() + period;
  std::unique_lock sleep(slot.sleepMutex);
  slot.asleep = true;
  slot.wakeup.wait_until(sleep, due, [&] { return slot.woken || slot.cleanedUp; });
  if (slot.cleanedUp) {
    // The clean-up's tree still points here until this slot is released.
    slot.wakeup.wait(sleep, [&] { return slot.released; });
    PollerSlot* const next[2] = {slot.wakeNext[0], slot.wakeNext[1]};
    sleep.unlock();
    for (PollerSlot* each : next)
      if (each != nullptr) Release(*each);
    return false;
  }
  slot.asleep = false;
  slot.woken = false;
  slot.queryRegistrations = slot.registrations;
  return true;
}

}  // namespace sharegauge
