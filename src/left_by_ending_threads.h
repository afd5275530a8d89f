// What threads were started with, left by each as it ends instead of freed:
// an ending thread's first free would make glibc give it a malloc cache then
// and take the allocator's locks, and thousands of threads that end at once
// after a clean-up would queue on them (see unix/thread_start.cpp). The last
// counted thread to end frees all that was left, and so does the next start
// (a forked child's count still holds its parent's threads).
#pragma once

#include <atomic>
#include <cstddef>

namespace sharegauge {

// `Record` has a `Record* nextLeft` for the list, and is freed with delete.
template <typename Record>
class LeftByEndingThreads {
 public:
  // Before a start: frees what ended threads left. Then, for a thread to
  // start, Count(); Uncount() where it did not start after all.
  void FreeLeft() noexcept {
    for (Record* left = left_.exchange(nullptr, std::memory_order_acquire); left != nullptr;) {
      Record* const next = left->nextLeft;
      delete left;
      left = next;
    }
  }
  void Count() noexcept { running_.fetch_add(1, std::memory_order_relaxed); }
  void Uncount() noexcept { running_.fetch_sub(1, std::memory_order_relaxed); }

  // The ending thread's last touch of `record`, which it started with.
  void LeaveAtEnd(Record* record) noexcept {
    record->nextLeft = left_.load(std::memory_order_relaxed);
    while (!left_.compare_exchange_weak(record->nextLeft, record, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeLeft();
  }

 private:
  std::atomic<Record*> left_{nullptr};
  std::atomic<std::size_t> running_{0};  // counted and not yet ended
};

}  // namespace sharegauge
