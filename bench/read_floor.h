// The floor for a read: strlen, one hash and one probe of an open-addressing
// table that is never freed, each key inline in its entry beside the
// reading, a std::atomic<double>.
// No lock and no reclamation: what no read of a table that changes can beat.
// Its hash is its own, a fast one of the kind that takes sixteen bytes a
// step with one 128-bit multiply, so that the floor does not inherit the
// library's hash, fast or slow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace bench {

inline std::uint64_t FloorHash(const char* bytes, std::size_t length) noexcept {
  __extension__ using Wide = unsigned __int128;
  const auto mix = [](std::uint64_t a, std::uint64_t b) {
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  };
  const auto word = [](const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
  };
  std::uint64_t state = 0x2D358DCCAA6C78A5ull + length;
  while (length > 16) {
    state = mix(word(bytes) ^ 0x8BB84B93962EACC9ull, word(bytes + 8) ^ state);
    bytes += 16;
    length -= 16;
  }
  std::uint64_t low = 0, high = 0;
  if (length >= 8) {
    low = word(bytes);
    high = word(bytes + length - 8);
  } else if (length >= 4) {  // two half words that may overlap, as two words above
    std::uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + length - 4, 4);
    low = first;
    high = last;
  } else if (length > 0) {
    low = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[length / 2]) << 8 |
          static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[length - 1])) << 16;
  }
  return mix(low ^ 0x4B33A62ED433D4A3ull, high ^ state) ^ length;
}

struct FloorTable {
  // The key's bytes follow the entry in the same allocation, as short keys
  // sit inside a std::string: a compare reads the entry's own line and the
  // next, never a second heap block.
  struct Entry {
    std::atomic<double> reading;
    std::size_t length;
    const char* key() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;
  };
  struct FreeEntry {
    void operator()(Entry* entry) const noexcept { ::operator delete(static_cast<void*>(entry)); }
  };
  std::vector<std::unique_ptr<Entry, FreeEntry>> entries;
  std::vector<Slot> slots;
  std::size_t mask = 0;

  FloorTable(const std::vector<std::string>& keys, double value) {
    std::size_t capacity = 16;
    while (capacity < keys.size() * 2) capacity *= 2;
    slots.resize(capacity);
    mask = capacity - 1;
    entries.reserve(keys.size());
    for (const auto& key : keys) {
      void* memory = ::operator new(sizeof(Entry) + key.size());
      auto* entry = new (memory) Entry{{value}, key.size()};
      std::memcpy(reinterpret_cast<char*>(entry + 1), key.data(), key.size());
      entries.emplace_back(entry);
      const std::uint64_t hash = FloorHash(key.data(), key.size());
      std::size_t at = hash & mask;
      while (slots[at].entry != nullptr) at = (at + 1) & mask;
      slots[at] = {hash, entry};
    }
  }

  // 1 and the reading, or 0: as CheckNetworkDrive answers. A call, as a
  // library's read is: folded into a caller's loop, the table's address and
  // mask would stay in registers from one read to the next, which no
  // read of a table that changes can have.
  __attribute__((noinline)) int Read(const char* path, double& reading) const noexcept {
    return ReadFolded(path, reading);
  }
  // The same, for a caller to fold in.
  __attribute__((always_inline)) int ReadFolded(const char* path, double& reading) const noexcept {
    const std::size_t length = std::strlen(path);
    const std::uint64_t hash = FloorHash(path, length);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.entry == nullptr) return 0;
      if (slot.hash == hash && slot.entry->length == length &&
          std::memcmp(slot.entry->key(), path, length) == 0) {
        reading = slot.entry->reading.load(std::memory_order_relaxed);
        return 1;
      }
    }
  }
};

}  // namespace bench
