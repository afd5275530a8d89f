// The floor for a read: strlen, one hash and one probe of an open-addressing
// table that is never freed, the reading in a per-entry std::atomic<double>.
// No lock and no reclamation: what no read of a table that changes can beat.
// Its hash is its own, a fast one of the kind that takes sixteen bytes a
// step with one 128-bit multiply, so that the floor does not inherit the
// library's hash, fast or slow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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
  } else {
    std::memcpy(&low, bytes, length);  // short keys: one partial word
  }
  return mix(low ^ 0x4B33A62ED433D4A3ull, high ^ state) ^ length;
}

struct FloorTable {
  struct Entry {
    Entry(const std::string& path, double value) : key(path), reading(value) {}
    std::string key;
    std::atomic<double> reading;
  };
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<Slot> slots;
  std::size_t mask = 0;

  FloorTable(const std::vector<std::string>& keys, double value) {
    std::size_t capacity = 16;
    while (capacity < keys.size() * 2) capacity *= 2;
    slots.resize(capacity);
    mask = capacity - 1;
    for (const auto& key : keys) {
      entries.push_back(std::make_unique<Entry>(key, value));
      const std::uint64_t hash = FloorHash(key.data(), key.size());
      std::size_t at = hash & mask;
      while (slots[at].entry != nullptr) at = (at + 1) & mask;
      slots[at] = {hash, entries.back().get()};
    }
  }

  // 1 and the reading, or 0: as CheckNetworkDrive answers.
  int Read(const char* path, double& reading) const noexcept {
    const std::size_t length = std::strlen(path);
    const std::uint64_t hash = FloorHash(path, length);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.entry == nullptr) return 0;
      if (slot.hash == hash && slot.entry->key.size() == length &&
          std::memcmp(slot.entry->key.data(), path, length) == 0) {
        reading = slot.entry->reading.load(std::memory_order_relaxed);
        return 1;
      }
    }
  }
};

}  // namespace bench
