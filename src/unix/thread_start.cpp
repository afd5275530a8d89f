#include <limits.h>  // PTHREAD_STACK_MIN
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>

#include "left_by_ending_threads.h"
#include "platform.h"

namespace sharegauge {
namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  const char* name;
  ThreadStart* nextLeft = nullptr;
};

// Left by each thread as it ends, not freed: a thread that neither
// allocates nor frees then keeps no malloc cache while it runs, and takes
// none as it ends. (glibc's thread that holds its lock of cached stacks
// frees an ended thread's TLS, and would wait among the threads that queue
// on the allocator's locks, with every ending thread behind it.)
LeftByEndingThreads<ThreadStart> ThreadStarts;

void* RunThread(void* start) {
  ThreadStart* const run = static_cast<ThreadStart*>(start);
  // From the thread itself: naming another thread opens a file under /proc.
  if (run->name != nullptr) pthread_setname_np(pthread_self(), run->name);
  run->entry(run->argument);
  ThreadStarts.LeaveAtEnd(run);
  return nullptr;
}

}  // namespace

int StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept {
  ThreadStarts.FreeLeft();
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
    ThreadStarts.Count();
    error = pthread_create(&thread, &attributes, RunThread, start);
    if (error != 0) ThreadStarts.Uncount();
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) delete start;
  return error;
}

}  // namespace sharegauge
