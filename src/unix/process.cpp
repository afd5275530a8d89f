#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
