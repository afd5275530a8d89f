#include <pthread.h>

#include <new>

#include "platform.h"

namespace sharegauge {
namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  const char* name;
};

void* RunThread(void* start) {
  const ThreadStart run = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  // From the thread itself: naming another thread opens a file under /proc.
  if (run.name != nullptr) pthread_setname_np(pthread_self(), run.name);
  run.entry(run.argument);
  return nullptr;
}

}  // namespace

bool StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept {
  // The shared object is linked with -z nodelete, so a thread's code stays
  // mapped after the host's dlclose.
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument, options.name};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, options.stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete start;
    return false;
  }
  return true;
}

}  // namespace sharegauge
