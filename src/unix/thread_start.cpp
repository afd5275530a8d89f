#include <limits.h>  // PTHREAD_STACK_MIN
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>

#include "platform.h"

namespace sharegauge {
namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  const char* name;
  ThreadStart* nextEnded = nullptr;
};

// The records of threads that have ended, freed by the last thread to end
// and by the next start (a forked child's count still holds its parent's
// threads). A thread frees nothing of its own as it ends: glibc gives a
// thread a malloc cache of its own (some 600 bytes) at its first malloc or
// free, taking the allocator's locks, and gives the cached blocks back with
// those locks again as the thread ends. A poller that neither allocates nor
// frees then keeps no cache while it polls, and thousands of pollers that
// end at once after a clean-up do not queue on those locks, where glibc's
// thread that holds its lock of cached stacks frees an ended thread's TLS
// and so would wait among them, with every ending thread behind it.
std::atomic<ThreadStart*> EndedStarts{nullptr};
std::atomic<std::size_t> RunningThreads{0};

void FreeEndedStarts() noexcept {
  for (ThreadStart* ended = EndedStarts.exchange(nullptr, std::memory_order_acquire); ended != nullptr;) {
    ThreadStart* const next = ended->nextEnded;
    delete ended;
    ended = next;
  }
}

void* RunThread(void* start) {
  ThreadStart* const run = static_cast<ThreadStart*>(start);
  // From the thread itself: naming another thread opens a file under /proc.
  if (run->name != nullptr) pthread_setname_np(pthread_self(), run->name);
  run->entry(run->argument);
  run->nextEnded = EndedStarts.load(std::memory_order_relaxed);
  while (!EndedStarts.compare_exchange_weak(run->nextEnded, run, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
  if (RunningThreads.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeEndedStarts();
  return nullptr;
}

}  // namespace

int StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept {
  FreeEndedStarts();
  // The shared object is linked with -z nodelete, so a thread's code stays
  // mapped after the host's dlclose.
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument, options.name};
  if (start == nullptr) return ENOMEM;
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) {
    delete start;
    return error;
  }
  // A size that is not a whole number of pages, or below the minimum, is
  // refused by some C libraries: round it as they would want it.
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t pageBytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t stackBytes = std::max<std::size_t>(options.stackBytes, PTHREAD_STACK_MIN);
  if (stackBytes <= std::numeric_limits<std::size_t>::max() - pageBytes)
    stackBytes = (stackBytes + pageBytes - 1) / pageBytes * pageBytes;
  error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) {
    RunningThreads.fetch_add(1, std::memory_order_relaxed);
    error = pthread_create(&thread, &attributes, RunThread, start);
    if (error != 0) RunningThreads.fetch_sub(1, std::memory_order_relaxed);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) delete start;
  return error;
}

}  // namespace sharegauge
