/*
 * Runs each requested entry on a detached std::thread between two counter updates, unless a
 * pending refusal turns the start into EAGAIN. Tests and starting threads share the counters
 * without a lock, so each is atomic.
 */
#include "counted_threads.h"

#include <atomic>
#include <thread>

#include "platform.h"

namespace fake {
namespace {

std::atomic<int> ThreadsRunning{0};
std::atomic<int> ThreadsStartedSoFar{0};
std::atomic<int> RefusalsToCome{0};
std::atomic<int> RefusedSoFar{0};

bool TakeRefusal() {
  int due = RefusalsToCome.load();
  // A failed exchange reloads `due`, so with one refusal left and two starts racing, one takes it
  // and the other sees 0 and goes on.
  while (due > 0 && !RefusalsToCome.compare_exchange_weak(due, due - 1)) {
  }
  return due > 0;
}

}  // namespace

void FailThreadStarts(int count) { RefusalsToCome = count; }
int LiveThreads() { return ThreadsRunning; }
int ThreadsStarted() { return ThreadsStartedSoFar; }
int StartsRefused() { return RefusedSoFar; }

void ResetThreadCounts() {
  RefusalsToCome = 0;
  ThreadsStartedSoFar = 0;
  RefusedSoFar = 0;
}

}  // namespace fake

namespace sharegauge {

int StartThread(void (*entry)(void*), void* argument, const ThreadOptions&) noexcept {
  if (fake::TakeRefusal()) {
    ++fake::RefusedSoFar;
    return EAGAIN;  // as at a pids limit
  }
  // Counted before the thread exists, or a quick entry could bring the count to -1.
  ++fake::ThreadsRunning;
  ++fake::ThreadsStartedSoFar;
  try {
    std::thread([entry, argument] {
      entry(argument);
      --fake::ThreadsRunning;
    }).detach();
    return 0;
  } catch (...) {
    --fake::ThreadsRunning;
    return EAGAIN;
  }
}

}  // namespace sharegauge
