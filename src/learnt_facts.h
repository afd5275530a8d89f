// What the library learnt of each path's volume from its last valid answer,
// kept through clean-ups and new registrations so that the folder a
// vanished share leaves is never read as the share. Bounded: only the paths
// most recently registered or whose facts changed keep them, within
// LearntFactsBudgetBytes; a path beyond them is judged afresh, as in a new
// process. Its callers serialize themselves (the writers' lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "drive_index.h"

namespace sharegauge {

// What the facts of all paths may cost, counted as the heap blocks they take
// (4,915 paths of 40 bytes). Where pollers on many threads learn them, glibc
// spreads the blocks over its per-thread arenas, each of which keeps its own
// free space: the process's heap then grows by up to about 1 MiB.
inline constexpr std::size_t LearntFactsBudgetBytes = 768 * 1024;

struct LearntFacts {
  struct Kept {
    VolumeFacts facts;
    std::uint64_t lastUsed = 0;  // the value of `uses` when last recalled or learnt
  };
  std::map<std::string, Kept, std::less<>> byPath;
  std::uint64_t uses = 0;
  std::size_t bytes = 0;  // what byPath costs, as FactsCost counts it
};

// Keeps `facts` for `path` (facts that say nothing take no place), and
// forgets the least recently used sixteenth of the paths once over the
// budget: some 4,600 paths of 40 bytes, those most recently used, always keep
// theirs.
// Throws std::bad_alloc; the facts of `path` are then as they were.
void Learn(LearntFacts& learnt, std::string_view path, const VolumeFacts& facts);

// What was learnt of `path`, nothing if nothing; counts as a use of it.
VolumeFacts Recall(LearntFacts& learnt, std::string_view path) noexcept;

}  // namespace sharegauge
