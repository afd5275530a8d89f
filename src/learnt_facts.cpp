#include "learnt_facts.h"

#include <algorithm>
#include <vector>

namespace sharegauge {
namespace {

// What a heap block of `bytes` takes, as glibc's allocator rounds it on a
// 64-bit machine: a header word, 16-byte steps, 32 bytes at least.
constexpr std::size_t HeapBlock(std::size_t bytes) noexcept {
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// A map node (its links, the string and the value, 80 bytes), and the path's
// bytes with their NUL where the string does not hold them itself.
std::size_t FactsCost(std::string_view path) noexcept {
  constexpr std::size_t Node = HeapBlock(80), ShortString = 15;
  return Node + (path.size() > ShortString ? HeapBlock(path.size() + 1) : 0);
}

// Forgets the least recently used sixteenth of the paths: a few at a time, so
// that nearly all the paths that fit keep their facts, and seldom, since each
// forgetting walks them all.
void ForgetOldest(LearntFacts& learnt) {
  if (learnt.byPath.empty()) return;
  std::vector<std::uint64_t> uses;
  uses.reserve(learnt.byPath.size());
  for (const auto& [path, kept] : learnt.byPath) uses.push_back(kept.lastUsed);
  const auto sixteenth = uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 16);
  std::nth_element(uses.begin(), sixteenth, uses.end());
  const std::uint64_t oldestKept = *sixteenth;
  for (auto each = learnt.byPath.begin(); each != learnt.byPath.end();) {
    if (each->second.lastUsed < oldestKept) {
      learnt.bytes -= FactsCost(each->first);
      each = learnt.byPath.erase(each);
    } else {
      ++each;
    }
  }
}

}  // namespace

void Learn(LearntFacts& learnt, std::string_view path, const VolumeFacts& facts) {
  const auto found = learnt.byPath.find(path);
  if (facts == VolumeFacts{}) {
    if (found != learnt.byPath.end()) {
      learnt.bytes -= FactsCost(path);
      learnt.byPath.erase(found);
    }
    return;
  }
  if (found != learnt.byPath.end()) {
    found->second = {facts, ++learnt.uses};
    return;
  }
  // Room is made first; an insertion that fails then leaves the count true
  // and the path unlearnt, though the oldest are forgotten already.
  if (learnt.bytes + FactsCost(path) > LearntFactsBudgetBytes) ForgetOldest(learnt);
  learnt.byPath.emplace(std::string(path), LearntFacts::Kept{facts, ++learnt.uses});
  learnt.bytes += FactsCost(path);
}

VolumeFacts Recall(LearntFacts& learnt, std::string_view path) noexcept {
  const auto found = learnt.byPath.find(path);
  if (found == learnt.byPath.end()) return {};
  found->second.lastUsed = ++learnt.uses;
  return found->second.facts;
}

}  // namespace sharegauge
