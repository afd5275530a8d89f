#include "bench_platform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform.h"

namespace bench {
namespace {

std::mutex hangMutex;
std::condition_variable hangReleased;
std::string hungPath;
std::atomic<bool> anyHang{false};
std::atomic<int> livePollers{0};
std::atomic<long> answered{0};

}  // namespace

void HangPath(const std::string& path) {
  std::lock_guard lock(hangMutex);
  hungPath = path;
  anyHang = true;
}

void ReleaseHang() {
  {
    std::lock_guard lock(hangMutex);
    hungPath.clear();
    anyHang = false;
  }
  hangReleased.notify_all();
}

int LivePollers() { return livePollers; }
long QueriesAnswered() { return answered; }

}  // namespace bench

namespace sharegauge {

bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  if (bench::anyHang) {
    std::unique_lock lock(bench::hangMutex);
    bench::hangReleased.wait(lock, [&] { return path != bench::hungPath; });
  }
  answer = {};
  answer.freeBytes = static_cast<std::uint64_t>(bench::AnsweredGiB) << 30;
  bench::answered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Counts the threads it starts until their entry returns.
bool StartThread(void (*entry)(void*), void* argument, const ThreadOptions&) noexcept {
  try {
    ++bench::livePollers;
    std::thread([entry, argument] {
      entry(argument);
      --bench::livePollers;
    }).detach();
    return true;
  } catch (...) {
    --bench::livePollers;
    return false;
  }
}

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}
std::uint64_t ProcessId() noexcept { return 1; }

}  // namespace sharegauge
