/*
 * Answers the library's volume queries with fixed figures and can block those for one path.
 * HangPath and ReleaseHang set that path and its flag under HangMutex. QueryVolume looks at the
 * flag first, then waits on HangReleased while its own path is the hung one.
 */
#include "bench_platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform.h"
#include "sharegauge.h"

namespace bench {
namespace {

// The longest a hung query waits for its benchmark to release it; a run
// that forgets the release ends in time, with a message.
constexpr std::chrono::minutes HangDeadline{10};
std::mutex HangMutex;
std::condition_variable HangReleased;
std::string HungPath;
std::atomic<bool> AnyHang{false};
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

long QueriesAnswered() { return Answered; }

}  // namespace bench

namespace sharegauge {

bool QueryVolume(const std::string& path, VolumeMemo&, VolumeAnswer& answer) noexcept {
  // Read without the mutex, so that queries do not contend for it while nothing hangs.
  if (bench::AnyHang) {
    std::unique_lock lock(bench::HangMutex);
    // The condition is tested before sleeping, so other paths pass at once; false means the
    // deadline passed.
    if (!bench::HangReleased.wait_for(lock, bench::HangDeadline, [&] { return path != bench::HungPath; })) {
      std::fprintf(stderr, "hung query of \"%s\": never released\n", path.c_str());
      answer.error = ETIMEDOUT;
      return false;
    }
  }
  answer = {};
  answer.freeBytes = static_cast<std::uint64_t>(bench::AnsweredGiB * SHAREGAUGE_BYTES_PER_GIB);
  // Relaxed suffices for a bare count; timed-out queries returned earlier, uncounted.
  bench::Answered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RefreshVolumeMemo(const std::string&, VolumeMemo&) noexcept {}

bool QueryReadOnly(const std::string&, bool& readOnly) noexcept {
  readOnly = false;
  return true;
}

}  // namespace sharegauge
