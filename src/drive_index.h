// The table that reads search without a lock: open addressing over entries
// that leave only all at once (a generation), and reader counts per stripe
// so that memory a read may still hold is freed only once every read that
// could have seen it has left. Writers serialize themselves; only this
// module touches the published index and the reader counts.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sharegauge.h"

namespace sharegauge {

inline constexpr double NoReading = std::bit_cast<double>(std::uint64_t{SHAREGAUGE_NO_READING_BITS});

// What the library knows of a path's volume from its last valid answer.
struct VolumeFacts {
  bool mountRoot = false;
  bool networkOrFuse = false;
  bool operator==(const VolumeFacts&) const = default;
};

// What sharegauge-watch learns of a path beyond its reading.
struct DriveDetail {
  // Of the last valid answer: free, available to the caller, and total bytes.
  std::uint64_t freeBytes = 0, availBytes = 0, totalBytes = 0;
  std::int64_t lastValidUnixMs = -1;  // when it came (system clock); -1 for never
  bool answered = false;              // a query completed since the registration
  int error = 0;                      // why the latest query failed; 0 if it answered
  bool gone = false;                  // it answered from where the share is not
};

// One registered path of one generation. Its key follows it in memory.
struct DriveEntry {
  std::atomic<double> reading{NoReading};
  // The fork count of the process that last asked for the path's poller: a
  // forked child starts one for a path only once the path is used there.
  std::atomic<std::uint32_t> pollerAskedInFork{0};
  std::atomic<DriveEntry*> nextWanted{nullptr};  // on the wanted stack, see PushWanted
  VolumeFacts facts;                             // writers' only, a copy of what the table keeps per path
  DriveDetail detail;                            // writers' only
  std::uint32_t length = 0;
  std::uint64_t hash = 0;

  std::string_view key() const noexcept { return {reinterpret_cast<const char*>(this + 1), length}; }
};

struct IndexSlot {
  std::atomic<DriveEntry*> entry{nullptr};
  std::uint64_t hash = 0;  // written before entry is published, never after
};

struct DriveIndex {
  std::size_t mask = 0;  // capacity - 1, a power of two minus one
  std::size_t used = 0;  // writers' only
  IndexSlot* slots = nullptr;
};

// Hash of a path's bytes, eight at a time, mixed so that long shared
// prefixes still spread. Not meant for keys chosen to collide: the host
// registers its own paths.
inline std::uint64_t HashPath(std::string_view path) noexcept {
  constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = path.size() * Multiplier;
  const char* bytes = path.data();
  std::size_t left = path.size();
  for (; left >= 8; bytes += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    hash = std::rotl((hash ^ word) * Multiplier, 29);
  }
  if (left != 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, left);
    hash = std::rotl((hash ^ word) * Multiplier, 29);
  }
  hash ^= hash >> 32;
  hash *= 0xD6E8FEB86659FD93ull;
  return hash ^ (hash >> 32);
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
struct ReadSection {
  ReaderStripe* stripe;
  unsigned side;
};

// A read announces itself before it looks at the published index and leaves
// once it holds nothing of it any more; it never waits for anything.
ReadSection EnterRead() noexcept;
const DriveIndex& PublishedIndex() noexcept;  // only inside a read section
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
// entry once, without a lock. Writers read the requests with WantedEntries.
void PushWanted(DriveEntry& entry) noexcept;
// The requested entries that still belong to the current generation, kept
// until ForgetWanted or the next generation. Throws std::bad_alloc, leaving
// every request in place.
const std::vector<DriveEntry*>& WantedEntries();
void ForgetWanted() noexcept;

// In a forked child's only thread: the parent's reads and requests are not
// there. Only plain stores, so that it is safe in a fork handler.
void ForgetReadsAfterFork() noexcept;

#ifdef SHAREGAUGE_TEST_HOOKS
// Test builds only: called between a read's steps, so that a test can hold a
// read where a wrong order would let its memory go.
enum class ReadStep { Announced, IndexLoaded, EntryFound };
inline void (*PauseRead)(ReadStep) = nullptr;
#endif

}  // namespace sharegauge
