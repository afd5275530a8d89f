#include "bench_platform.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform.h"
#include "sharegauge.h"

namespace bench {
namespace {

std::mutex HangMutex;
std::condition_variable HangReleased;
std::string HungPath;
std::atomic<bool> AnyHang{false};
std::atomic<int> LiveThreads{0};
std::atomic<long> Answered{0};

}  // namespace

void HangPath(const std::string& path) {
  std::lock_guard lock(HangMutex);
  HungPath = path;
  AnyHang = true;
}

void ReleaseHang() {
  {
    std::lock_guard lock(HangMutex);
    HungPath.clear();
    AnyHang = false;
  }
  HangReleased.notify_all();
}

int LivePollers() { return LiveThreads; }
long QueriesAnswered() { return Answered; }

}  // namespace bench

namespace sharegauge {

bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  if (bench::AnyHang) {
    std::unique_lock lock(bench::HangMutex);
    bench::HangReleased.wait(lock, [&] { return path != bench::HungPath; });
  }
  answer = {};
  answer.freeBytes = static_cast<std::uint64_t>(bench::AnsweredGiB * SHAREGAUGE_BYTES_PER_GIB);
  bench::Answered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Counts the threads it starts until their entry returns.
bool StartThread(void (*entry)(void*), void* argument, const ThreadOptions&) noexcept {
  try {
    ++bench::LiveThreads;
    std::thread([entry, argument] {
      entry(argument);
      --bench::LiveThreads;
    }).detach();
    return true;
  } catch (...) {
    --bench::LiveThreads;
    return false;
  }
}

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}
void SpreadWaiters(std::mutex&, std::condition_variable&) noexcept {}
void WatchUnload(void (*)()) noexcept {}
std::uint64_t ProcessId() noexcept { return 1; }
std::uint64_t CurrentThreadNumber() noexcept { return static_cast<std::uint64_t>(pthread_self()); }

// As the Linux layer does, so that reads during a fork measure what a host gets.
void* AllocateUncopiedByFork(std::size_t bytes) noexcept {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, bytes, MADV_WIPEONFORK);
  return memory;
}
void FreeUncopiedByFork(void* memory, std::size_t bytes) noexcept { munmap(memory, bytes); }

}  // namespace sharegauge
