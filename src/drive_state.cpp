#include "drive_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "learnt_facts.h"

// The library's locks, and each that is taken while another is held:
// - DriveSpaceMutex, the writers' lock: never held across a query, a thread
//   start or a sleep; reads never take it. Under it are taken only a
//   sleeper's own lock (the Windows SRW lock of SignalSleeper, held just to
//   set its bits and wake it) and the allocator's.
// - The fstab table's mutex (unix/volume_query.cpp), taken by a querying
//   poller under no other lock.
// - The helper process's locks (unix/query_helper_client.cpp), taken by a
//   querying poller under none of these: the mount tables' mutex alone; the
//   helpers' mutex, and under it only the allocator's; a helper's own
//   mutex, under no other.
// - Across a fork, the prepare handlers take the fstab table's mutex, the
//   mount tables' and the helpers', in the reverse order of their
//   registration: only pollers take them, and none waits for another while
//   it holds one, so no order deadlocks and no host thread waits for them.
// - Across a fork the library holds DriveSpaceMutex not at all (see the
//   forks below): a host's fork handler may wait for a lock of the host's
//   that a host thread holds while it waits for DriveSpaceMutex.

namespace sharegauge {
namespace {

// Made when the library is loaded and destroyed by no static destructor,
// which could run under a poller while the library unloads or the process
// exits; only ForgetEverything, once no poller runs, frees it.
std::mutex& DriveSpaceMutex = *new std::mutex;

// Guarded by DriveSpaceMutex. A poller's cached entry stays valid while this
// count of clean-ups stays put.
std::uint64_t CleanupCount = 0;
// The poller serving each path; null while it starts. While a path has one,
// a registration wakes it instead of starting a second. A poller busy with a
// query keeps its place across a clean-up.
using PollerMap = std::map<std::string, PollerSlot*, std::less<>>;
PollerMap& Pollers = *new PollerMap;
// Guarded by DriveSpaceMutex.
LearntFacts& Learnt = *new LearntFacts;
// The poller places a clean-up forgot, freed by the first poller it wakes
// (or by the next clean-up, if that comes first). Guarded by DriveSpaceMutex.
PollerMap& ForgottenPollers = *new PollerMap;
// Paths whose poller could not be started, for the starter to try again.
std::vector<std::string>& RefusedAwaitingPoller = *new std::vector<std::string>;

// The starter's state, changed without the lock so that a read can ask for
// it: Queued while paths wait for it, Running while it runs.
constexpr unsigned Queued = 1, Running = 2;
std::atomic<unsigned> StarterState{0};
// After the OS refused the starter, no caller tries again before this time
// (steady clock, nanoseconds): at a thread limit a read, an add or a store
// costs at most a clock read, and the whole process one failed thread start
// a period.
std::atomic<std::int64_t> StarterRetryNotBeforeNs{0};
// Whether the read-only flag must be asked for where answers do not bring
// it: only once a reader of the detail asked for it (WantReadOnlyFlags).
std::atomic<bool> ReadOnlyFlagsWanted{false};

std::int64_t SteadyNowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- forks ------------------------------------------------------------------
// A fork copies only the calling thread. The library holds no lock of its
// own across it: a host's own prepare handler may wait for a lock of the
// host's that another host thread holds across an add, which would wait for
// the library's lock in turn. So a child may inherit the writers' lock held
// by a writer that is not there, and what it guards half changed: the
// child then leaves both as they are, unfreed, and starts from the
// published index, which is whole at every instant (AdoptStateIfForked).
// Reads take no lock and so never wait for a fork either.
//
// Forks under way, counted by the prepare handler and uncounted by the
// parent's: while one is, a writer (and a read on the forking thread) asks
// whether it runs in a child that has not adopted its state yet, which
// happens where a host's child handler calls the library before the
// library's own handler has run.
std::atomic<unsigned> ForksUnderway{0};
std::atomic<std::thread::id> ForkingThread;
// The process whose threads the state describes. A forked child counts one
// more fork: its paths' pollers are not there, and each starts once used.
std::uint64_t OwnProcess = ProcessId();
std::atomic<std::uint32_t> ForkCount{0};
// Set in a child by the adoption, for its first writer: the parent's pollers
// are not there, and (where a writer was caught inside) the current
// generation's entries are to be taken from the published index again.
std::atomic<bool> StateLostInFork{false};
std::atomic<bool> WritersCaughtByFork{false};

// In a forked child's only thread, once, before anything else of the
// library runs there: only plain stores and a try-lock, safe in a fork
// handler.
void AdoptStateIfForked() noexcept {
  const std::uint64_t process = ProcessId();
  if (process == OwnProcess) return;
  OwnProcess = process;
  ForksUnderway.store(0, std::memory_order_relaxed);
  ForkCount.store(ForkCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  StarterState.store(0, std::memory_order_relaxed);
  StarterRetryNotBeforeNs.store(0, std::memory_order_relaxed);
  ForgetReadsAfterFork();
  if (DriveSpaceMutex.try_lock()) {
    DriveSpaceMutex.unlock();
  } else {
    // Held by a writer of the parent's: its lock and all it may have been
    // changing are left behind, never freed, for fresh empty ones.
    new (&DriveSpaceMutex) std::mutex;
    new (&Pollers) PollerMap;
    new (&ForgottenPollers) PollerMap;
    new (&RefusedAwaitingPoller) std::vector<std::string>;
    new (&Learnt) LearntFacts;
    LeaveWritersStateBehindAfterFork();
    WritersCaughtByFork.store(true, std::memory_order_relaxed);
  }
  StateLostInFork.store(true, std::memory_order_relaxed);
}

// Where a fork is under way: adopts the child's state if this runs in a
// child that has not yet (a host's child handler, before the library's).
void AdoptStateIfForkUnderway() noexcept {
  if (ForksUnderway.load(std::memory_order_acquire) != 0) AdoptStateIfForked();
}

void BeforeFork() {
  ForkingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ForksUnderway.fetch_add(1);
}
void AfterForkInParent() { ForksUnderway.fetch_sub(1); }
void AfterForkInChild() { AdoptStateIfForked(); }
[[maybe_unused]] const bool ForksWatched =
    (WatchForks(BeforeFork, AfterForkInParent, AfterForkInChild), true);

// Unloaded while the host goes on: no thread of the library runs and none
// can call in, so the state that is never destroyed otherwise goes back.
void ForgetEverything() noexcept {
  FreeEverythingAtUnload();
  delete &Pollers;
  delete &ForgottenPollers;
  delete &Learnt;
  delete &RefusedAwaitingPoller;
  delete &DriveSpaceMutex;
}
[[maybe_unused]] const bool UnloadWatched = (WatchUnload(ForgetEverything), true);

#if defined(SHAREGAUGE_STATIC)
// Under DriveSpaceMutex, in a forked child before it forgets the parent's
// pollers: each path whose query the fork left unanswered keeps when that
// query began, so that the child counts a hang from its start.
void InheritRunningQueries() noexcept {
  for (const auto& [path, slot] : Pollers) {
    if (slot == nullptr) continue;
    const std::int64_t started = slot->queryStartedNs.load(std::memory_order_relaxed);
    if (started == 0) continue;
    DriveEntry* entry = FindEntry(PublishedIndex(), path, HashPath(path));
    // A grandchild keeps the earlier query, its grandparent's.
    if (entry != nullptr &&
        (entry->tail().inheritedQueryStartedNs == 0 || started < entry->tail().inheritedQueryStartedNs))
      entry->tail().inheritedQueryStartedNs = started;
  }
}
#else
void InheritRunningQueries() noexcept {}  // no caller of the shared library reads when a query began
#endif

// Under DriveSpaceMutex, in a forked child's first writer: forgets the
// slots of the pollers the parent ran, without touching them, and where a
// writer was caught by the fork, takes the current entries (and what the
// child knows of their volumes) from the published index again. Throws
// std::bad_alloc, leaving it to the next writer.
void TakeStateAfterFork() {
  if (WritersCaughtByFork.load(std::memory_order_relaxed)) {
    for (const DriveEntry* entry : TakePublishedIndexAfterFork()) {
      try {
        if (entry->tail().facts != VolumeFacts{}) Learn(Learnt, entry->key(), entry->tail().facts);
      } catch (...) {
        // Kept in the entry all the same: only a path cleaned up and
        // registered again meanwhile is judged afresh.
      }
    }
    WritersCaughtByFork.store(false, std::memory_order_relaxed);
  } else {
    InheritRunningQueries();  // the parent's pollers, intact where no writer was caught
  }
  Pollers.clear();
  RefusedAwaitingPoller.clear();
  StateLostInFork.store(false, std::memory_order_relaxed);
}

// DriveSpaceMutex for one writer's call. In a forked child, first takes the
// state the fork left.
struct WritersLock {
  WritersLock() {
    AdoptStateIfForkUnderway();
    DriveSpaceMutex.lock();
    if (StateLostInFork.load(std::memory_order_relaxed)) {
      try {
        TakeStateAfterFork();
      } catch (...) {
        DriveSpaceMutex.unlock();
        throw;
      }
    }
  }
  ~WritersLock() { DriveSpaceMutex.unlock(); }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
};

// Lets a cleaned-up slot end; its poller waits for this call to be done
// with the slot before it leaves.
void Release(PollerSlot& slot) noexcept { SignalSleeper(slot.sleeper, PollerSlot::Released); }

// Frees what the last clean-up forgot: the pollers' places and, once no read
// can reach them, the entries. Run by the first poller it released, before
// that one wakes the rest: off the host's call, and before thousands of
// ending threads crowd the allocator.
void FreeForgotten() noexcept {
  PollerMap forgotten;  // freed after the lock
  try {
    WritersLock lock;
    forgotten.swap(ForgottenPollers);
    ReclaimRetired();
  } catch (...) {
    // The lock is broken: the next clean-up frees them.
  }
}

// Under DriveSpaceMutex: the path is no longer this poller's.
void ForgetPoller(std::string_view path, const PollerSlot& slot) {
  const auto poller = Pollers.find(path);
  if (poller != Pollers.end() && poller->second == &slot) Pollers.erase(poller);
}

// Under DriveSpaceMutex: the path's entry in the current generation, or null.
DriveEntry* CurrentEntry(std::string_view path) noexcept {
  return FindEntry(PublishedIndex(), path, HashPath(path));
}

// True if this caller must start the starter.
bool QueueForStarter() noexcept {
  return (StarterState.fetch_or(Queued) & Running) == 0 && ClaimStarterIfWanted();
}

// Under DriveSpaceMutex: makes the path's poller slot "starting" unless it
// has one; true if the caller must start it. `slot` is the slot it had.
bool ReservePoller(std::string_view path, PollerSlot*& slot) {
  const auto poller = Pollers.lower_bound(path);
  if (poller != Pollers.end() && poller->first == path) {
    slot = poller->second;
    return false;
  }
  Pollers.emplace_hint(poller, path, nullptr);
  slot = nullptr;
  return true;
}

// A path whose last valid answer came from a mount's root or a network or
// FUSE filesystem, and whose answer now comes from neither, has lost its
// share: what answers is the folder of the disk below. Any answer from such
// a volume is a reading, and what it says of the volume replaces the old.
double ReadingOfAnswer(bool succeeded, const VolumeAnswer& answer, VolumeFacts& facts) noexcept {
  if (!succeeded || answer.meantForNetworkOrFuse) return NoReading;
  const VolumeFacts now{answer.mountRootKnown ? answer.mountRoot : facts.mountRoot, answer.networkOrFuse};
  if (now == VolumeFacts{} && facts != VolumeFacts{}) return NoReading;
  facts = now;
  return ReadingFromBytes(answer.freeBytes);
}

#if defined(SHAREGAUGE_STATIC)
// The detail that DescribeDrive gives, kept where a program links the core in.
void ForgetLastAnswer(DriveEntry& entry) noexcept {
  entry.tail().detail.answered = false;
  entry.tail().detail.error = 0;
  entry.tail().detail.gone = false;
}

// A query of this process answered: no inherited one is left unanswered.
void EndInheritedQuery(DriveEntry& entry) noexcept { entry.tail().inheritedQueryStartedNs = 0; }

void KeepAnswer(DriveEntry& entry, const PollerSlot& slot, bool succeeded, const VolumeAnswer& answer,
                double reading) {
  DriveDetail& detail = entry.tail().detail;
  detail.answered = true;
  detail.error = succeeded ? 0 : answer.error;
  detail.gone = succeeded && std::isnan(reading);
  detail.helperFailure = answer.helperFailure;
  detail.helperFailureNumber = answer.helperFailureNumber;
  const std::int64_t started = slot.queryStartedNs.load(std::memory_order_relaxed);
  if (started != 0) detail.lastQuerySeconds = static_cast<double>(SteadyNowNs() - started) / 1e9;
  if (!std::isnan(reading)) {
    detail.freeBytes = answer.freeBytes;
    detail.availBytes = answer.availBytes;
    detail.totalBytes = answer.totalBytes;
    detail.files = answer.files;
    detail.filesFree = answer.filesFree;
    if (answer.readOnlyKnown) detail.readOnly = answer.readOnly;
    detail.lastValidUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  }
}

void KeepReadOnly(DriveEntry& entry, bool readOnly) noexcept { entry.tail().detail.readOnly = readOnly; }
#else
// The shared library and the DLL keep no detail: no caller of theirs reads it.
void ForgetLastAnswer(DriveEntry&) noexcept {}
void EndInheritedQuery(DriveEntry&) noexcept {}
void KeepAnswer(DriveEntry&, const PollerSlot&, bool, const VolumeAnswer&, double) noexcept {}
void KeepReadOnly(DriveEntry&, bool) noexcept {}
#endif

// Under DriveSpaceMutex, before a poller stores anything: whether what its
// query brought is still wanted. Forgotten if a clean-up forgot the path;
// Discarded if the path was registered again during the query, whose
// registration promised no reading until a query completes.
Stored StillWanted(const std::string& path, PollerSlot& slot) {
  if (slot.entryCleanupCount != CleanupCount) {
    slot.entry = CurrentEntry(path);
    slot.entryCleanupCount = CleanupCount;
    if (slot.entry == nullptr) {
      ForgetPoller(path, slot);
      return Stored::Forgotten;
    }
  }
  if (const std::uint64_t registrations = slot.registrations.load(std::memory_order_relaxed);
      registrations != slot.queryRegistrations) {
    // The next query is for the latest registration.
    slot.queryRegistrations = registrations;
    slot.sleeper.signal.fetch_and(~PollerSlot::Woken);
    slot.queryStartedNs.store(0, std::memory_order_relaxed);
    return Stored::Discarded;
  }
  return Stored::Kept;
}

}  // namespace

bool RegisterDrive(std::string_view path) {
  WritersLock lock;
  const std::uint64_t hash = HashPath(path);
  bool inserted = false;
  DriveEntry& entry = InsertEntry(path, hash, inserted);
  ForgetLastAnswer(entry);
  if (!inserted) {
    entry.reading.store(NoReading, std::memory_order_relaxed);
  } else {
    entry.tail().facts = Recall(Learnt, path);  // what a clean-up forgot of the volume, it did not unlearn
  }
  entry.pollerAskedInFork.store(ForkCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  PollerSlot* slot = nullptr;
  const bool start = ReservePoller(path, slot);
  // A null slot is a poller still starting, which claims the path after
  // this and so queries for this registration. Any other lives while this
  // lock is held: its poller leaves only from a store, under the lock, or
  // once a clean-up took it out of Pollers.
  if (slot != nullptr) {
    slot->registrations.fetch_add(1, std::memory_order_relaxed);
    SignalSleeper(slot->sleeper, PollerSlot::Woken);  // after the count, for a poller that sees the bit
  }
  ReclaimRetired();
  return start;
}

bool PollerStartFailed(std::string_view path) noexcept {
  try {
    WritersLock lock;
    const auto poller = Pollers.find(path);
    if (poller != Pollers.end() && poller->second == nullptr) Pollers.erase(poller);
    if (CurrentEntry(path) == nullptr) return false;  // cleaned up meanwhile
    RefusedAwaitingPoller.emplace_back(path);
  } catch (...) {
    return false;  // out of memory: a later registration of the path tries again
  }
  return QueueForStarter();
}

bool ReadDrive(std::string_view path, double& reading, bool& startStarter) noexcept {
  const std::uint64_t hash = HashPath(path);
  // A host's child handler that reads before the library's own has run:
  // the adoption zeroes every read's count, so it comes before this one's.
  if (ForksUnderway.load(std::memory_order_relaxed) != 0 &&
      ForkingThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
    AdoptStateIfForked();
  const ReadSection section = EnterRead();
  const DriveIndex& index = PublishedIndex();
#ifdef SHAREGAUGE_TEST_HOOKS
  if (PauseRead) PauseRead(ReadStep::IndexLoaded);
#endif
  DriveEntry* entry = FindEntry(index, path, hash);
  if (entry != nullptr) {
#ifdef SHAREGAUGE_TEST_HOOKS
    if (PauseRead) PauseRead(ReadStep::EntryFound);
#endif
    reading = entry->reading.load(std::memory_order_relaxed);
    // In a forked child, the first read of an inherited path asks for its poller.
    const std::uint32_t fork = ForkCount.load(std::memory_order_relaxed);
    std::uint32_t asked = entry->pollerAskedInFork.load(std::memory_order_relaxed);
    if (asked != fork && entry->pollerAskedInFork.compare_exchange_strong(asked, fork)) {
      PushAwaitingPoller(*entry);
      startStarter = QueueForStarter();
      // Where two threads forked at once, the claim in a host's child
      // handler may have adopted the child's state just now, zeroing this
      // read's count too: there is nothing left to leave.
      if (ForkCount.load(std::memory_order_relaxed) != fork) return true;
    }
  }
  LeaveRead(section);
  if (StarterState.load(std::memory_order_relaxed) == Queued) startStarter = ClaimStarterIfWanted();
  return entry != nullptr;
}

void ClearDrives() {
  PollerSlot* first = nullptr;
  // The querying pollers' places, moved out of Pollers without allocating;
  // then the two are swapped, and the forgotten places go to the first
  // poller released. What a clean-up before forgot is freed after the lock.
  PollerMap busy;
  {
    WritersLock lock;
    StartGeneration();
    ++CleanupCount;
    RefusedAwaitingPoller.clear();
    // Pollers between queries (asleep, or about to sleep) are forgotten here
    // and linked, in the order of this walk, into a binary tree: each woken
    // one wakes two more as it ends, so the wake-up spreads over the
    // pollers' own threads instead of holding this call or any lock. Those
    // starting or querying keep their places: they find the path gone when
    // they store, or serve it again if it is registered again meanwhile.
    PollerSlot* last = nullptr;
    PollerSlot* parent = nullptr;
    int children = 0;
    for (auto poller = Pollers.begin(); poller != Pollers.end();) {
      const auto current = poller++;
      PollerSlot* slot = current->second;
      unsigned phase = PollerSlot::Between;
      const bool between =
          slot != nullptr && slot->phase.compare_exchange_strong(phase, PollerSlot::CleanedUp);
      if (!between) {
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
    ForgottenPollers.swap(busy);
    if (first != nullptr)
      first->freesForgotten = true;
    else
      ReclaimRetired();
  }
  if (first != nullptr) Release(*first);
}

bool ClaimStarterIfWanted() noexcept {
  AdoptStateIfForkUnderway();  // a claim in a host's child handler is the child's
  unsigned state = StarterState.load();
  if (state != Queued || SteadyNowNs() < StarterRetryNotBeforeNs.load(std::memory_order_relaxed))
    return false;
  while (state == Queued)
    if (StarterState.compare_exchange_weak(state, Queued | Running)) return true;
  return false;
}

void StarterStartFailed() noexcept {
  const auto retry = std::chrono::duration_cast<std::chrono::nanoseconds>(StarterRetryPeriod).count();
  StarterRetryNotBeforeNs.store(SteadyNowNs() + retry, std::memory_order_relaxed);
  StarterState.fetch_and(~Running);
}

std::vector<std::string> TakeDrivesAwaitingPollers() {
  WritersLock lock;
  for (;;) {
    StarterState.fetch_and(~Queued);
    const std::vector<DriveEntry*>& awaiting = EntriesAwaitingPoller();
    // Each waiting path is copied for the caller and marked as starting, all
    // or none: out of memory, every path stays queued as it was.
    std::vector<std::string> paths;
    std::vector<PollerMap::iterator> marked;
    paths.reserve(awaiting.size() + RefusedAwaitingPoller.size());
    marked.reserve(awaiting.size() + RefusedAwaitingPoller.size());
    const auto take = [&](std::string_view path) {
      const auto [poller, inserted] = Pollers.try_emplace(std::string(path), nullptr);
      if (!inserted) return;  // it has a poller, or one starts
      marked.push_back(poller);
#ifdef SHAREGAUGE_TEST_HOOKS
      if (CopyingAwaitingPath) CopyingAwaitingPath();
#endif
      paths.emplace_back(path);
    };
    try {
      for (const DriveEntry* entry : awaiting) take(entry->key());
      for (const std::string& path : RefusedAwaitingPoller)
        if (CurrentEntry(path) != nullptr) take(path);
    } catch (...) {
      for (const auto& poller : marked) Pollers.erase(poller);
      throw;
    }
    ForgetEntriesAwaitingPoller();
    RefusedAwaitingPoller.clear();
    if (!paths.empty()) return paths;
    unsigned state = Running;
    if (StarterState.compare_exchange_strong(state, 0)) return paths;
    // Not this starter's any more (a fork's adoption reset it): a new claim
    // takes what is queued.
    if ((state & Running) == 0) return paths;
    // A read queued a path meanwhile.
  }
}

bool ClaimDrive(const std::string& path, PollerSlot& slot) {
  WritersLock lock;
  const auto poller = Pollers.find(path);
  if (poller == Pollers.end() || poller->second != nullptr) return false;
  DriveEntry* entry = CurrentEntry(path);
  if (entry == nullptr) {
    Pollers.erase(poller);
    return false;
  }
  slot.entry = entry;
  slot.entryCleanupCount = CleanupCount;
  poller->second = &slot;
  return true;
}

Stored StoreAnswer(const std::string& path, PollerSlot& slot, bool succeeded, const VolumeAnswer& answer,
                   bool& askReadOnly) {
  askReadOnly = false;
  WritersLock lock;
  const Stored wanted = StillWanted(path, slot);
  if (wanted != Stored::Forgotten) EndInheritedQuery(*slot.entry);  // a query of this process's answered
  if (wanted != Stored::Kept) return wanted;
  VolumeFacts facts = slot.entry->tail().facts;
  const double reading = ReadingOfAnswer(succeeded, answer, facts);
  if (facts != slot.entry->tail().facts) {
    Learn(Learnt, path, facts);
    slot.entry->tail().facts = facts;
  }
  // The same value again is not stored: a store would take the entry's line
  // from the cache of every thread that reads it.
  if (std::bit_cast<std::uint64_t>(slot.entry->reading.load(std::memory_order_relaxed)) !=
      std::bit_cast<std::uint64_t>(reading))
    slot.entry->reading.store(reading, std::memory_order_relaxed);
  KeepAnswer(*slot.entry, slot, succeeded, answer, reading);
  slot.queryStartedNs.store(0, std::memory_order_relaxed);
  const std::int64_t now = SteadyNowNs();
  const auto again = std::chrono::duration_cast<std::chrono::nanoseconds>(ReadOnlyAskedAgainAfter).count();
  askReadOnly = !std::isnan(reading) && !answer.readOnlyKnown &&
                ReadOnlyFlagsWanted.load(std::memory_order_relaxed) &&
                (slot.readOnlyAskedNs == 0 || slot.readOnlyAskedCleanupCount != CleanupCount ||
                 now - slot.readOnlyAskedNs >= again);
  if (askReadOnly) {
    slot.readOnlyAskedNs = now;
    slot.readOnlyAskedCleanupCount = CleanupCount;
  }
  if (askReadOnly || answer.factsDue) {
    // Still querying, for a clean-up, until what is asked apart is done.
    slot.askingApartSinceNs.store(now, std::memory_order_relaxed);
  } else {
    slot.phase.store(PollerSlot::Between);
  }
  ReclaimRetired();
  return Stored::Kept;
}

Stored StoreAskedApart(const std::string& path, PollerSlot& slot, bool readOnlyKnown, bool readOnly) {
  slot.askingApartSinceNs.store(0, std::memory_order_relaxed);
  WritersLock lock;
  if (const Stored wanted = StillWanted(path, slot); wanted != Stored::Kept) return wanted;
  if (readOnlyKnown) KeepReadOnly(*slot.entry, readOnly);
  slot.phase.store(PollerSlot::Between);
  return Stored::Kept;
}

bool SleepFor(PollerSlot& slot, std::chrono::steady_clock::duration period) {
  const auto due = std::chrono::steady_clock::now() + period;
  for (;;) {
    const std::uint32_t seen = slot.sleeper.signal.load();
    if ((seen & (PollerSlot::Woken | PollerSlot::Released)) != 0 || std::chrono::steady_clock::now() >= due)
      break;
    SleepWhileUnchanged(slot.sleeper, seen, due);
  }
  // Either this or a clean-up moves the slot on from Between, never both.
  unsigned phase = PollerSlot::Between;
  if (!slot.phase.compare_exchange_strong(phase, PollerSlot::Querying)) {
    // Cleaned up: the clean-up's tree still points here until this slot is
    // released, and the slot must outlive the release.
    for (std::uint32_t seen; ((seen = slot.sleeper.signal.load()) & PollerSlot::Released) == 0;)
      SleepWhileUnchanged(slot.sleeper, seen, std::chrono::steady_clock::time_point::max());
    AwaitSignallers(slot.sleeper);
    PollerSlot* const next[2] = {slot.wakeNext[0], slot.wakeNext[1]};
    if (slot.freesForgotten) FreeForgotten();
    for (PollerSlot* each : next)
      if (each != nullptr) Release(*each);
    return false;
  }
  // Cleared before the count is read: a registration between the two wakes
  // the next sleep at once, one after them finds its count changed.
  slot.sleeper.signal.fetch_and(~PollerSlot::Woken);
  slot.queryRegistrations = slot.registrations.load(std::memory_order_relaxed);
  return true;
}

void BeginQuery(PollerSlot& slot) noexcept {
  slot.queryStartedNs.store(SteadyNowNs(), std::memory_order_relaxed);
}

void WantReadOnlyFlags() noexcept { ReadOnlyFlagsWanted.store(true, std::memory_order_relaxed); }

#ifdef SHAREGAUGE_TEST_HOOKS
void ForgetWhatCleanupsKeep() {
  WritersLock lock;
  Learnt = {};
  ReadOnlyFlagsWanted.store(false, std::memory_order_relaxed);
}

std::size_t RetiredNotFreed() {
  WritersLock lock;
  ReclaimRetired();
  return RetiredCount();
}
#endif

#if defined(SHAREGAUGE_STATIC)
namespace {

// Under DriveSpaceMutex: the status of the path of `entry`, whose place in
// Pollers is `poller` (or Pollers.end()).
void Describe(const DriveEntry* entry, PollerMap::const_iterator poller, DriveStatus& status) {
  status.reading = entry->reading.load(std::memory_order_relaxed);
  status.detail = entry->tail().detail;
  // The earlier of this process's running query and one a fork left unanswered.
  std::int64_t started = entry->tail().inheritedQueryStartedNs;
  status.askingApartSince.reset();
  if (poller != Pollers.end() && poller->second != nullptr) {
    const std::int64_t own = poller->second->queryStartedNs.load(std::memory_order_relaxed);
    if (own != 0 && (started == 0 || own < started)) started = own;
    const std::int64_t apart = poller->second->askingApartSinceNs.load(std::memory_order_relaxed);
    if (apart != 0)
      status.askingApartSince = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(apart));
  }
  status.queryingSince.reset();
  if (started != 0)
    status.queryingSince = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(started));
}

}  // namespace

bool DescribeDrive(std::string_view path, DriveStatus& status) {
  WritersLock lock;
  const DriveEntry* entry = CurrentEntry(path);
  if (entry == nullptr) return false;
  Describe(entry, Pollers.find(path), status);
  return true;
}

void DescribeDrives(std::size_t count, const std::function<std::string_view(std::size_t)>& path,
                    const std::function<DriveStatus&(std::size_t)>& status) {
  // The lock is let go between batches, so that no poller waits long to store.
  constexpr std::size_t Batch = 64;
  for (std::size_t first = 0; first < count; first += Batch) {
    WritersLock lock;
    // Pollers is ordered by path: the place of a path after the last one is
    // found a few steps on, without a search from the root of the tree.
    PollerMap::const_iterator place = Pollers.end();
    std::string_view last;
    for (std::size_t i = first; i < std::min(count, first + Batch); ++i) {
      const std::string_view name = path(i);
      DriveStatus& into = status(i);
      const DriveEntry* entry = CurrentEntry(name);
      if (entry == nullptr) {
        into = {};
        continue;
      }
      const bool onward = place != Pollers.end() && last <= name;
      for (int step = 0; onward && step < 4 && place != Pollers.end() && place->first < name; ++step) ++place;
      if (!onward || (place != Pollers.end() && place->first < name)) place = Pollers.lower_bound(name);
      last = name;
      Describe(entry, place != Pollers.end() && place->first == name ? place : Pollers.end(), into);
    }
  }
}
#endif

}  // namespace sharegauge
