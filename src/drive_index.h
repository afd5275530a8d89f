// The table that reads search without a lock: open addressing over entries
// that leave only all at once (a generation), and reader counts per
// processor's stripe (or in its thread's own slot) so that memory a read may still hold is
// freed only once every read that could have seen it has left. Writers serialize themselves; only this
// module touches the published index and the reader counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "drive_status.h"
#include "sharegauge.h"

namespace sharegauge {

struct DriveEntry;

// What the library knows of a path's volume from its last valid answer.
struct VolumeFacts {
  bool mountRoot = false;
  bool networkOrFuse = false;
  bool operator==(const VolumeFacts&) const = default;
};

// What follows an entry's key in its block: what a read seldom touches.
struct EntryTail {
  std::atomic<DriveEntry*> nextAwaitingPoller{nullptr};  // on the stack of PushAwaitingPoller
  std::uint64_t hash = 0;
  VolumeFacts facts;  // writers' only, a copy of what the table keeps per path
#if defined(SHAREGAUGE_STATIC)
  DriveDetail detail;  // writers' only; only a program that links the core in reads it
  // In a forked child, when the parent's query of the path that the fork left
  // unanswered began (steady clock, nanoseconds); 0 once a query of the
  // child's answered, or if none ran. Writers' only.
  std::int64_t inheritedQueryStartedNs = 0;
#endif
};

// One registered path of one generation, in one block: these, the key, and
// then its tail. What a read touches comes first, with the key 16 bytes in,
// so that a read's compare seldom reaches a second cache line.
struct DriveEntry {
  std::atomic<double> reading{NoReading};
  // The fork count of the process that last asked for the path's poller: a
  // forked child starts one for a path only once the path is used there.
  std::atomic<std::uint32_t> pollerAskedInFork{0};
  std::uint32_t length = 0;

  std::string_view key() const noexcept { return {reinterpret_cast<const char*>(this + 1), length}; }
  static std::size_t TailOffset(std::size_t length) noexcept {
    return (sizeof(DriveEntry) + length + alignof(EntryTail) - 1) & ~(alignof(EntryTail) - 1);
  }
  static std::size_t BlockSize(std::size_t length) noexcept { return TailOffset(length) + sizeof(EntryTail); }
  EntryTail& tail() noexcept {
    return *std::launder(reinterpret_cast<EntryTail*>(reinterpret_cast<char*>(this) + TailOffset(length)));
  }
  const EntryTail& tail() const noexcept {
    return *std::launder(
        reinterpret_cast<const EntryTail*>(reinterpret_cast<const char*>(this) + TailOffset(length)));
  }
};
static_assert(sizeof(DriveEntry) == 16);

struct IndexSlot {
  std::atomic<DriveEntry*> entry{nullptr};
  std::uint64_t hash = 0;  // written before entry is published, never after
};

struct DriveIndex {
  std::size_t mask = 0;  // capacity - 1, a power of two minus one
  std::size_t used = 0;  // writers' only
  IndexSlot* slots = nullptr;
};

// One 64x64-bit multiply folded to 64 bits: both halves of the product.
inline std::uint64_t FoldedProduct(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
  const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32, bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow;
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  const std::uint64_t low = (middle << 32) | (lowLow & 0xFFFFFFFFu);
  const std::uint64_t high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
  return low ^ high;
#endif
}

inline std::uint64_t LoadWord(const char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

inline std::uint64_t LoadHalfWord(const char* bytes) noexcept {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Hash of a path's bytes, sixteen a step, each step one wide multiply; the
// last 8 to 16 bytes are read as two words that may overlap, 4 to 7 as two
// half words, 1 to 3 as three bytes. Not meant for
// keys chosen to collide: the host registers its own paths.
inline std::uint64_t HashPath(std::string_view path) noexcept {
  constexpr std::uint64_t Key0 = 0xA0761D6478BD642Full, Key1 = 0xE7037ED1A0B428DBull;
  const char* bytes = path.data();
  std::size_t left = path.size();
  std::uint64_t hash = Key0 ^ left;
  for (; left > 16; bytes += 16, left -= 16)
    hash = FoldedProduct(LoadWord(bytes) ^ Key1, LoadWord(bytes + 8) ^ hash);
  std::uint64_t first = 0, last = 0;
  if (left >= 8) {
    first = LoadWord(bytes);
    last = LoadWord(bytes + left - 8);
  } else if (left >= 4) {
    first = LoadHalfWord(bytes);
    last = LoadHalfWord(bytes + left - 4);
  } else if (left > 0) {
    const auto byte = [bytes](std::size_t at) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at]));
    };
    first = byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1);
  }
  return FoldedProduct(Key1 ^ path.size(), FoldedProduct(first ^ Key1, last ^ hash));
}

// The entry with exactly these bytes, or null.
inline DriveEntry* FindEntry(const DriveIndex& index, std::string_view path, std::uint64_t hash) noexcept {
  for (std::size_t at = hash & index.mask;; at = (at + 1) & index.mask) {
    const IndexSlot& slot = index.slots[at];
    DriveEntry* entry = slot.entry.load(std::memory_order_acquire);
    if (entry == nullptr) return nullptr;
    if (slot.hash == hash && entry->length == path.size() &&
        std::memcmp(entry->key().data(), path.data(), path.size()) == 0)
      return entry;
  }
}

// ---- reads ----------------------------------------------------------------

struct ReaderStripe;
struct ReaderSlot;
struct ReadSection {
  ReaderStripe* stripe;  // where the read counted itself: one of the two
  ReaderSlot* slot;
  unsigned side;
};

// A read announces itself before it looks at the published index and leaves
// once it holds nothing of it any more; it never waits for anything.
ReadSection EnterRead() noexcept;
// Inside a read section, or under the writers' lock, which alone publishes.
const DriveIndex& PublishedIndex() noexcept;
void LeaveRead(ReadSection section) noexcept;

// ---- writes: all under the writers' lock ------------------------------------

// The current generation's entry for `path`, made with NoReading if missing
// (`inserted` then set). Throws std::bad_alloc, leaving the index as it was.
DriveEntry& InsertEntry(std::string_view path, std::uint64_t hash, bool& inserted);

// Publishes an empty generation and retires the one that ends. Throws
// std::bad_alloc, leaving the index as it was.
void StartGeneration();

// Frees what no read can hold any more; cheap when there is nothing to free.
void ReclaimRetired() noexcept;

// A read's request that the writers start the path's poller: pushes the
// entry once, without a lock. Writers read the requests with EntriesAwaitingPoller.
void PushAwaitingPoller(DriveEntry& entry) noexcept;
// The requested entries that still belong to the current generation, kept
// until ForgetEntriesAwaitingPoller or the next generation. Throws std::bad_alloc, leaving
// every request in place.
const std::vector<DriveEntry*>& EntriesAwaitingPoller();
void ForgetEntriesAwaitingPoller() noexcept;

// The library is unloaded while its process goes on: no read or writer can
// run any more, and everything this module holds goes back.
void FreeEverythingAtUnload() noexcept;

// In a forked child's only thread: the parent's reads and requests are not
// there. Only plain stores, so that it is safe in a fork handler.
void ForgetReadsAfterFork() noexcept;
// The same, where the fork caught a writer inside: the writers' lists are
// left behind as they are, never freed, for empty ones; the published index
// stays, as it is whole at every instant.
void LeaveWritersStateBehindAfterFork() noexcept;
// Then, under the writers' lock: the published index's entries become the
// current generation's again. Throws std::bad_alloc, leaving them for the
// next call. Returns them.
const std::vector<DriveEntry*>& TakePublishedIndexAfterFork();

#ifdef SHAREGAUGE_TEST_HOOKS
// Test builds only: called between a read's steps, so that a test can hold a
// read where a wrong order would let its memory go.
enum class ReadStep { Announced, IndexLoaded, EntryFound };
inline void (*PauseRead)(ReadStep) = nullptr;
// Test builds only, under the writers' lock: how many indexes and entries
// wait to be freed.
std::size_t RetiredCount() noexcept;
// Test builds only, while no read runs: reads count themselves on the
// stripes alone (true), or in their threads' slots where the OS can fence
// every thread (false, as built). Returns whether slots are read at all.
bool CountReadsOnStripesOnly(bool stripesOnly) noexcept;
// Test builds only: how many slots threads have claimed, at most.
std::size_t ReadSlotsClaimed() noexcept;
// Test builds only: the calling thread's slot, null before its first read.
const void* ThisThreadsReadSlot() noexcept;
#endif

}  // namespace sharegauge
