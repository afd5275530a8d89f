#include "drive_index.h"

#include <algorithm>
#include <new>

#include "platform.h"

// Why a read can trust what it holds. A read adds itself to its stripe's
// count for the current side, then loads the published index; it subtracts
// itself once it has read its value. A writer unpublishes memory first
// (publishes a replacement), then flips the side, then frees that memory
// only once it has seen the old side's count at zero in every stripe. A read
// that could have loaded the unpublished index counted itself before that
// load, so before the unpublish, so a later look at its stripe sees it; a
// read that counts itself later loads the replacement. The flip only keeps
// new reads off the side being drained, so that it drains. The count's
// addition, the publishing and the writer's looks at the counts are
// sequentially consistent, which the argument needs; the read's load of the
// side is an acquire and its leave a release, which order only the read's
// own accesses before its leave. ThreadSanitizer sees all of them.
//
// Where the OS can fence every thread at once, a thread that reads owns a
// slot of its own instead and announces itself there with a plain store: no
// locked instruction, which is most of what a read would cost beyond its
// search. Nothing then orders that store before the read's load of the
// index, so the writer, before it looks at the slots, makes every thread
// pass a full barrier: a read that had passed its store by then is seen, and
// one that had not yet loaded the index loads the replacement, as the
// barrier comes after the unpublish. That is the same two cases as above.
// The leave is a release store, and the writer's look an acquire, as before.

namespace sharegauge {

struct alignas(64) ReaderStripe {
  std::atomic<std::uint32_t> inside[2] = {0, 0};
};

// A reading thread's own: only it writes `inside`, so a plain store will do.
struct alignas(64) ReaderSlot {
  std::atomic<std::uint32_t> inside{0};  // 0 outside a read, else its side + 1
  std::atomic<std::uint32_t> owned{0};
};

namespace {

constexpr std::size_t StripeCount = 64;
constexpr std::size_t FirstCapacity = 16;

// What every read writes (beside it, only a read in a forked child writes:
// its entry's fork mark and the stack of entries awaiting a poller). Where
// it comes from matters: a fork write-protects the memory it copies, and a
// write to it meanwhile waits for the whole copy of the parent.
ReaderStripe FallbackStripes[StripeCount];
ReaderStripe* MakeStripes() noexcept {
  static_assert(sizeof(ReaderStripe) * StripeCount == 4096, "one page");
  void* memory = AllocateUncopiedByFork(sizeof(ReaderStripe) * StripeCount);
  if (memory == nullptr) return FallbackStripes;
  auto* stripes = static_cast<ReaderStripe*>(memory);
  for (std::size_t i = 0; i < StripeCount; ++i) new (&stripes[i]) ReaderStripe;
  return stripes;
}
ReaderStripe* const Stripes = MakeStripes();
std::atomic<unsigned> ReaderSide{0};

// As many reading threads as may live at once with slots of their own;
// more read through the stripes. Pages only as threads claim them.
constexpr std::size_t SlotCount = 1024;
ReaderSlot* MakeSlots() noexcept {
  if (!EnableFencingEveryThread()) return nullptr;
  return static_cast<ReaderSlot*>(AllocateUncopiedByFork(sizeof(ReaderSlot) * SlotCount));
}
ReaderSlot* const Slots = MakeSlots();
// Slots past this one have never been claimed: writers look at no more.
std::atomic<std::size_t> SlotsClaimed{0};
ReaderSlot NoSlot;  // the slot of a thread that could not claim one
thread_local ReaderSlot* ThisThreadsSlot = nullptr;

// Reads announce themselves in their slots; decided when the library is
// loaded, and again in a forked child, before any read can run. Writers
// fence every thread while it is or was so in this process.
std::atomic<bool> SlotsRead{Slots != nullptr};
bool SlotsEverRead = Slots != nullptr;

void ReleaseSlot(void* slot) noexcept {
  ThisThreadsSlot = &NoSlot;  // a later read of this ending thread uses the stripes
  static_cast<ReaderSlot*>(slot)->owned.store(0, std::memory_order_release);
}

ReaderSlot* ClaimSlot() noexcept {
  for (std::size_t at = 0; at < SlotCount; ++at) {
    ReaderSlot& slot = Slots[at];
    std::uint32_t free = 0;
    if (slot.owned.load(std::memory_order_relaxed) != 0 || !slot.owned.compare_exchange_strong(free, 1))
      continue;
    if (!CallWhenThisThreadEnds(ReleaseSlot, &slot)) {
      slot.owned.store(0, std::memory_order_release);
      break;
    }
    // Before the slot's first use, so that a writer that could see the use
    // looks this far.
    std::size_t claimed = SlotsClaimed.load();
    while (claimed < at + 1 && !SlotsClaimed.compare_exchange_weak(claimed, at + 1)) {
    }
    return ThisThreadsSlot = &slot;
  }
  return ThisThreadsSlot = &NoSlot;
}

struct Generation {
  DriveIndex* index = nullptr;
  std::vector<DriveEntry*> entries;
};

// Memory that reads may still hold: Retiring since the last flip, Draining
// from before it, freed once the old side is empty.
struct Retired {
  std::vector<DriveIndex*> indexes;
  std::vector<DriveEntry*> entries;
  bool empty() const noexcept { return indexes.empty() && entries.empty(); }
};

// Makes room for one more push_back, so that the push cannot throw once the
// index has changed; grows geometrically, so that n adds copy O(n) pointers.
template <typename Element>
void ReserveOneMore(std::vector<Element>& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(FirstCapacity, list.capacity() * 2));
}

DriveIndex* NewIndex(std::size_t capacity) {
  auto* index = new DriveIndex;
  try {
    index->slots = new IndexSlot[capacity];
  } catch (...) {
    delete index;
    throw;
  }
  index->mask = capacity - 1;
  return index;
}

void FreeIndex(DriveIndex* index) noexcept {
  delete[] index->slots;
  delete index;
}

void FreeEntry(DriveEntry* entry) noexcept {
  entry->tail().~EntryTail();
  entry->~DriveEntry();
  ::operator delete(static_cast<void*>(entry));
}

// Made when the library is loaded and destroyed only when it is unloaded
// while the process goes on (FreeEverythingAtUnload), when no read or
// poller can run: one may still run while the process exits.
std::atomic<DriveIndex*> Published{NewIndex(FirstCapacity)};
// The writers' state, guarded by their lock.
Generation& Current = *new Generation{Published.load(), {}};
Retired& Retiring = *new Retired;
Retired& Draining = *new Retired;
std::atomic<DriveEntry*> AwaitingPollerStack{nullptr};
std::vector<DriveEntry*>& AwaitingPollerTaken = *new std::vector<DriveEntry*>;

// The processor the read runs on (on Windows, a number handed out at its
// thread's first read) picks its stripe: reads running at once never share
// a line, up to 64 processors (or reading threads). A read moved to another
// processor meanwhile, or a thread that preempted one on the same processor,
// only counts on the same line: the count is an atomic addition, and a read
// leaves the stripe it entered, wherever it runs by then.
ReaderStripe& StripeOfThisProcessor() noexcept { return Stripes[ReaderNumber() % StripeCount]; }

bool SideIsEmpty(unsigned side) noexcept {
  if (!std::all_of(Stripes, Stripes + StripeCount,
                   [side](const ReaderStripe& stripe) { return stripe.inside[side].load() == 0; }))
    return false;
  if (Slots == nullptr) return true;
  const std::size_t claimed = std::min(SlotsClaimed.load(), SlotCount);
  return std::none_of(Slots, Slots + claimed, [side](const ReaderSlot& slot) {
    return slot.inside.load(std::memory_order_acquire) == side + 1;
  });
}

void Free(Retired& retired) noexcept {
  for (DriveIndex* index : retired.indexes) FreeIndex(index);
  for (DriveEntry* entry : retired.entries) FreeEntry(entry);
  retired.indexes.clear();
  retired.entries.clear();
}

// Moves the reads' requests off the lock-free stack, keeping those that are
// still of the current generation, so that nothing freed stays on it. Room
// is made before anything is taken: out of memory, every request stays.
void DrainAwaitingPoller() {
  DriveEntry* entry = AwaitingPollerStack.load(std::memory_order_acquire);
  for (;;) {
    if (entry == nullptr) return;
    std::size_t count = 0;
    for (const DriveEntry* each = entry; each != nullptr;
         each = each->tail().nextAwaitingPoller.load(std::memory_order_relaxed))
      ++count;
    AwaitingPollerTaken.reserve(AwaitingPollerTaken.size() + count);
    // Only reads push, and only writers take: a changed head has more on top.
    if (AwaitingPollerStack.compare_exchange_weak(entry, nullptr, std::memory_order_acquire)) break;
  }
  while (entry != nullptr) {
    DriveEntry* const next = entry->tail().nextAwaitingPoller.load(std::memory_order_relaxed);
    entry->tail().nextAwaitingPoller.store(nullptr, std::memory_order_relaxed);
    const DriveIndex& index = *Current.index;
    if (FindEntry(index, entry->key(), entry->tail().hash) == entry) AwaitingPollerTaken.push_back(entry);
    entry = next;
  }
}

// Frees what is draining, once no read can hold it; false if it is kept
// (out of memory to drain the reads' requests first: a later call frees it).
bool FreeDraining() noexcept {
  try {
    DrainAwaitingPoller();
  } catch (...) {
    return false;
  }
  Free(Draining);
  return true;
}

void Place(DriveIndex& index, DriveEntry* entry) noexcept {
  std::size_t at = entry->tail().hash & index.mask;
  while (index.slots[at].entry.load(std::memory_order_relaxed) != nullptr) at = (at + 1) & index.mask;
  index.slots[at].hash = entry->tail().hash;
  index.slots[at].entry.store(entry, std::memory_order_release);
  ++index.used;
}

}  // namespace

ReadSection EnterRead() noexcept {
  if (SlotsRead.load(std::memory_order_relaxed)) {
    ReaderSlot* slot = ThisThreadsSlot;
    if (slot == nullptr) slot = ClaimSlot();
    if (slot != &NoSlot) {
      const unsigned side = ReaderSide.load(std::memory_order_acquire) & 1;
      slot->inside.store(side + 1, std::memory_order_relaxed);
      // Only the compiler is kept from moving the index's load above the
      // store: the writers' fence stands in for the processor's.
      std::atomic_signal_fence(std::memory_order_seq_cst);
#ifdef SHAREGAUGE_TEST_HOOKS
      if (PauseRead) PauseRead(ReadStep::Announced);
#endif
      return {nullptr, slot, side};
    }
  }
  ReaderStripe& stripe = StripeOfThisProcessor();
  const unsigned side = ReaderSide.load(std::memory_order_acquire) & 1;
  stripe.inside[side].fetch_add(1);
#ifdef SHAREGAUGE_TEST_HOOKS
  if (PauseRead) PauseRead(ReadStep::Announced);
#endif
  return {&stripe, nullptr, side};
}

const DriveIndex& PublishedIndex() noexcept { return *Published.load(); }

void LeaveRead(ReadSection section) noexcept {
  if (section.slot != nullptr)
    section.slot->inside.store(0, std::memory_order_release);
  else
    section.stripe->inside[section.side].fetch_sub(1, std::memory_order_release);
}

DriveEntry& InsertEntry(std::string_view path, std::uint64_t hash, bool& inserted) {
  inserted = false;
  if (DriveEntry* entry = FindEntry(*Current.index, path, hash)) return *entry;
  ReserveOneMore(Current.entries);
  ReserveOneMore(Retiring.indexes);
  // Half full at most, so that a miss ends within a probe or two.
  DriveIndex* grown = nullptr;
  if ((Current.index->used + 1) * 2 > Current.index->mask + 1)
    grown = NewIndex((Current.index->mask + 1) * 2);
  void* memory;
  try {
    memory = ::operator new(DriveEntry::BlockSize(path.size()));
  } catch (...) {
    if (grown != nullptr) FreeIndex(grown);
    throw;
  }
  auto* entry = new (memory) DriveEntry;
  entry->length = static_cast<std::uint32_t>(path.size());
  new (static_cast<char*>(memory) + DriveEntry::TailOffset(path.size())) EntryTail;
  entry->tail().hash = hash;
  std::memcpy(reinterpret_cast<char*>(entry + 1), path.data(), path.size());
  if (grown != nullptr) {
    for (DriveEntry* each : Current.entries) Place(*grown, each);
    Retiring.indexes.push_back(Current.index);
    Current.index = grown;
  }
  Place(*Current.index, entry);
  Current.entries.push_back(entry);
  Published.store(Current.index);
  inserted = true;
  return *entry;
}

void StartGeneration() {
  ReserveOneMore(Retiring.indexes);
  Retiring.entries.reserve(Retiring.entries.size() + Current.entries.size());
  DriveIndex* fresh = NewIndex(FirstCapacity);
  Retiring.indexes.push_back(Current.index);
  Retiring.entries.insert(Retiring.entries.end(), Current.entries.begin(), Current.entries.end());
  Current.entries.clear();
  Current.index = fresh;
  Published.store(fresh);
  AwaitingPollerTaken.clear();  // none of them is current any more
}

void ReclaimRetired() noexcept {
  if (Draining.empty() && Retiring.empty()) return;
  // Everything retired so far was unpublished before this fence. Once
  // registered the fence does not fail; if it ever did, a read could hold
  // anything, and nothing is freed again.
  if (SlotsEverRead && !FenceEveryThread()) {
    SlotsRead.store(false);
    return;
  }
  const unsigned side = ReaderSide.load() & 1;
  const unsigned other = side ^ 1;
  // Until the other side is empty, reads counted there may hold anything
  // unpublished since they began: the next call tries again.
  if (!SideIsEmpty(other) || !FreeDraining() || Retiring.empty()) return;
  std::swap(Retiring, Draining);
  ReaderSide.store(other);
  if (SideIsEmpty(side)) FreeDraining();
}

void PushAwaitingPoller(DriveEntry& entry) noexcept {
  DriveEntry* head = AwaitingPollerStack.load(std::memory_order_relaxed);
  do {
    entry.tail().nextAwaitingPoller.store(head, std::memory_order_relaxed);
  } while (!AwaitingPollerStack.compare_exchange_weak(head, &entry, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

void ForgetReadsAfterFork() noexcept {
  for (std::size_t i = 0; i < StripeCount; ++i)
    for (auto& inside : Stripes[i].inside) inside.store(0, std::memory_order_relaxed);
  if (Slots != nullptr) {
    const std::size_t claimed = std::min(SlotsClaimed.load(std::memory_order_relaxed), SlotCount);
    for (std::size_t at = 0; at < claimed; ++at) {
      Slots[at].inside.store(0, std::memory_order_relaxed);
      Slots[at].owned.store(0, std::memory_order_relaxed);
    }
    // This thread's slot stays its own: its end still gives it back.
    if (ThisThreadsSlot != nullptr && ThisThreadsSlot != &NoSlot)
      ThisThreadsSlot->owned.store(1, std::memory_order_relaxed);
    SlotsRead.store(EnableFencingEveryThread(), std::memory_order_relaxed);
    SlotsEverRead = SlotsRead.load(std::memory_order_relaxed);
  }
  AwaitingPollerStack.store(nullptr, std::memory_order_relaxed);
  AwaitingPollerTaken.clear();  // keeps its memory: no call into the allocator
}

void LeaveWritersStateBehindAfterFork() noexcept {
  new (&Current) Generation{Published.load(std::memory_order_relaxed), {}};
  new (&Retiring) Retired;
  new (&Draining) Retired;
  new (&AwaitingPollerTaken) std::vector<DriveEntry*>;
}

const std::vector<DriveEntry*>& TakePublishedIndexAfterFork() {
  DriveIndex& index = *Current.index;
  std::vector<DriveEntry*> entries;
  for (std::size_t at = 0; at <= index.mask; ++at)
    if (DriveEntry* entry = index.slots[at].entry.load(std::memory_order_relaxed)) entries.push_back(entry);
  index.used = entries.size();
  Current.entries.swap(entries);
  return Current.entries;
}

void FreeEverythingAtUnload() noexcept {
  Free(Retiring);
  Free(Draining);
  for (DriveEntry* entry : Current.entries) FreeEntry(entry);
  FreeIndex(Current.index);
  delete &Current;
  delete &Retiring;
  delete &Draining;
  delete &AwaitingPollerTaken;
  if (Stripes != FallbackStripes) FreeUncopiedByFork(Stripes, sizeof(ReaderStripe) * StripeCount);
  if (Slots != nullptr) FreeUncopiedByFork(Slots, sizeof(ReaderSlot) * SlotCount);
}

#ifdef SHAREGAUGE_TEST_HOOKS
std::size_t RetiredCount() noexcept {
  return Retiring.indexes.size() + Retiring.entries.size() + Draining.indexes.size() +
         Draining.entries.size();
}

bool CountReadsOnStripesOnly(bool stripesOnly) noexcept {
  SlotsRead.store(!stripesOnly && Slots != nullptr);
  return SlotsRead.load();
}

std::size_t ReadSlotsClaimed() noexcept { return SlotsClaimed.load(); }

const void* ThisThreadsReadSlot() noexcept { return ThisThreadsSlot; }
#endif

const std::vector<DriveEntry*>& EntriesAwaitingPoller() {
  DrainAwaitingPoller();
  return AwaitingPollerTaken;
}

void ForgetEntriesAwaitingPoller() noexcept { AwaitingPollerTaken.clear(); }

}  // namespace sharegauge
