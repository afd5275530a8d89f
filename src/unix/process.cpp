#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<sys/rseq.h>)
#  include <sys/rseq.h>
#  define SHAREGAUGE_HAVE_RSEQ_AREA 1
#else
#  define SHAREGAUGE_HAVE_RSEQ_AREA 0
#endif

#include <atomic>

#include "platform.h"

namespace sharegauge {

void WatchForks(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept {
  pthread_atfork(prepare, inParent, inChild);
}

void SleepWhileUnchanged(Sleeper& sleeper, std::uint32_t seen,
                         std::chrono::steady_clock::time_point deadline) noexcept {
  static_assert(sizeof(sleeper.signal) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  timespec until{};
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  if (timed) {
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // Without FUTEX_PRIVATE_FLAG: hashed in the system's table. An interrupt,
  // a timeout or a changed word all just return.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sleeper.signal), FUTEX_WAIT_BITSET, seen,
          timed ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void SignalSleeper(Sleeper& sleeper, std::uint32_t bits) noexcept {
  sleeper.signal.fetch_or(bits);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sleeper.signal), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// A futex wake reads and writes nothing of the sleeper: its address is only
// a key to the kernel. A late wake once the sleeper is gone finds no one
// there, or wakes whoever sleeps at that address by then (glibc reuses
// thread stacks): an early return, which SleepWhileUnchanged allows.
void AwaitSignallers(Sleeper&) noexcept {}

void WatchUnload(void (*)()) noexcept {}  // linked with -z nodelete: never unmapped

std::uint64_t ProcessId() noexcept { return static_cast<std::uint64_t>(getpid()); }

// glibc registers every thread's restartable-sequences area, in which the
// kernel writes the thread's processor on every return to user space: one
// load beside the thread pointer. Where it could not register one (an old
// kernel, qemu-user, a tunable) the field holds a negative number, and
// sched_getcpu asks the vDSO or the kernel.
std::uint32_t ReaderNumber() noexcept {
  int processor = -1;
#if SHAREGAUGE_HAVE_RSEQ_AREA
  processor = static_cast<int>(reinterpret_cast<const volatile struct rseq*>(
                                   static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset)
                                   ->cpu_id);
#endif
  if (processor < 0) processor = sched_getcpu();
  return processor < 0 ? 0 : static_cast<std::uint32_t>(processor);
}

// Since Linux 4.14: the kernel interrupts each processor that runs one of
// the process's threads; the others pass a barrier when they are switched in.
bool EnableFencingEveryThread() noexcept {
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

bool FenceEveryThread() noexcept {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

namespace {
std::atomic<void (*)(void*)> ThreadEndHandler{nullptr};
pthread_key_t ThreadEndKey;
void CallThreadEndHandler(void* value) { ThreadEndHandler.load(std::memory_order_acquire)(value); }
// Made as the library is loaded, so that no thread's first call waits for
// another's; never deleted, as the library is never unmapped.
const bool ThreadEndKeyMade = pthread_key_create(&ThreadEndKey, CallThreadEndHandler) == 0;
}  // namespace

bool CallWhenThisThreadEnds(void (*ended)(void*), void* value) noexcept {
  void (*handler)(void*) = nullptr;
  if (!ThreadEndHandler.compare_exchange_strong(handler, ended, std::memory_order_acq_rel) &&
      handler != ended)
    return false;
  return ThreadEndKeyMade && pthread_setspecific(ThreadEndKey, value) == 0;
}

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
