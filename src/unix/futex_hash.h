// Since Linux 6.16 a process gets a private futex hash sized by its CPUs,
// not its threads. Thousands of pollers asleep in it make every contended
// lock's wake-up walk long chains: at 10,000 paths on 15 CPUs a poll cost
// four times its CPU. So a process that has started many pollers goes back
// to the global hash that older kernels always use; on those the call fails
// and changes nothing. Shared with the benchmarks' thread start, so that
// they measure what a host gets.
#pragma once

#include <sys/prctl.h>

#include <atomic>

#ifndef PR_FUTEX_HASH  // Linux 6.16's, missing from older headers
#  define PR_FUTEX_HASH 78
#  define PR_FUTEX_HASH_SET_SLOTS 1
#endif

namespace sharegauge {

// Call after each poller thread starts.
inline void SpreadFutexesForManyPollers() noexcept {
  constexpr int ManyPollers = 256;
  static std::atomic<int> started{0};
  if (started.fetch_add(1, std::memory_order_relaxed) + 1 == ManyPollers)
    prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, 0, 0, 0);
}

}  // namespace sharegauge
