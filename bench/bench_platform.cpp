#include "bench_platform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drive_poller.h"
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

bool QueryFreeBytes(const std::string& path, std::uint64_t& freeBytes) noexcept {
  if (bench::anyHang) {
    std::unique_lock lock(bench::hangMutex);
    bench::hangReleased.wait(lock, [&] { return path != bench::hungPath; });
  }
  freeBytes = static_cast<std::uint64_t>(bench::AnsweredGiB) << 30;
  bench::answered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool StartPoller(const std::string& path) noexcept {
  try {
    ++bench::livePollers;
    std::thread([path] {
      PollNetworkDrive(path);
      --bench::livePollers;
    }).detach();
    return true;
  } catch (...) {
    --bench::livePollers;
    return false;
  }
}

}  // namespace sharegauge
