#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform.h"

namespace sharegauge {

void WatchForks(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept {
  pthread_atfork(prepare, inParent, inChild);
}

void SpreadWaiters(std::condition_variable& condition) noexcept {
  // Process-shared futexes are hashed system-wide, never in the process's own table.
  pthread_condattr_t conditionAttributes;
  pthread_condattr_init(&conditionAttributes);
  pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
  pthread_cond_destroy(condition.native_handle());
  pthread_cond_init(condition.native_handle(), &conditionAttributes);
  pthread_condattr_destroy(&conditionAttributes);
}

void WatchUnload(void (*)()) noexcept {}  // linked with -z nodelete: never unmapped

std::uint64_t ProcessId() noexcept { return static_cast<std::uint64_t>(getpid()); }

// The address of the thread's control block, read from a register.
std::uint64_t CurrentThreadNumber() noexcept { return static_cast<std::uint64_t>(pthread_self()); }

void* AllocateUncopiedByFork(std::size_t bytes) noexcept {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Since Linux 4.14 fork() skips these pages instead of write-protecting
  // them, which would make every write meanwhile wait for the whole copy.
  madvise(memory, bytes, MADV_WIPEONFORK);
  return memory;
}

void FreeUncopiedByFork(void* memory, std::size_t bytes) noexcept { munmap(memory, bytes); }

}  // namespace sharegauge
