// The floor for a read: strlen, one hash and one probe of an open-addressing
// table that is never freed, the reading in a per-entry std::atomic<double>.
// No lock and no reclamation: what no read of a table that changes can beat.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive_index.h"

namespace bench {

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
      const std::uint64_t hash = sharegauge::HashPath(key);
      std::size_t at = hash & mask;
      while (slots[at].entry != nullptr) at = (at + 1) & mask;
      slots[at] = {hash, entries.back().get()};
    }
  }

  // 1 and the reading, or 0: as CheckNetworkDrive answers.
  int Read(const char* path, double& reading) const noexcept {
    const std::size_t length = std::strlen(path);
    const std::uint64_t hash = sharegauge::HashPath({path, length});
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
