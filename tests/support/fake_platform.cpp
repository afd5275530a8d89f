#include "fake_platform.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "drive_poller.h"
#include "platform.h"

namespace fake {
namespace {

enum class Mode { Fail, Answer, Block };

struct PathState {
  Mode mode = Mode::Fail;
  std::uint64_t freeBytes = 0;
  int started = 0;
  int blocked = 0;
  std::vector<Clock::time_point> times;
  std::set<std::uint64_t> answered;
};

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, PathState> paths;
std::atomic<int> livePollers{0};
std::atomic<int> pollersStarted{0};
std::atomic<int> failingStarts{0};

void Set(const std::string& path, Mode mode, std::uint64_t freeBytes) {
  {
    std::lock_guard lock(mutex);
    paths[path].mode = mode;
    paths[path].freeBytes = freeBytes;
  }
  changed.notify_all();
}

}  // namespace

void Answer(const std::string& path, std::uint64_t freeBytes) { Set(path, Mode::Answer, freeBytes); }
void Fail(const std::string& path) { Set(path, Mode::Fail, 0); }
void Block(const std::string& path) { Set(path, Mode::Block, 0); }

void Reset() {
  {
    std::lock_guard lock(mutex);
    for (auto& [path, state] : paths) state.mode = Mode::Fail;
  }
  changed.notify_all();
  // Blocked queries still read their entries: keep the map, drop the counts.
  WaitUntil([] {
    std::lock_guard lock(mutex);
    for (auto& [path, state] : paths)
      if (state.blocked != 0) return false;
    return true;
  });
  std::lock_guard lock(mutex);
  paths.clear();
  failingStarts = 0;
  pollersStarted = 0;
}

void FailThreadStarts(int count) { failingStarts = count; }

int QueriesStarted(const std::string& path) {
  std::lock_guard lock(mutex);
  return paths[path].started;
}

int QueriesBlocked(const std::string& path) {
  std::lock_guard lock(mutex);
  return paths[path].blocked;
}

bool Answered(const std::string& path, std::uint64_t freeBytes) {
  std::lock_guard lock(mutex);
  return paths[path].answered.contains(freeBytes);
}

std::vector<Clock::time_point> QueryTimes(const std::string& path) {
  std::lock_guard lock(mutex);
  return paths[path].times;
}

int LivePollers() { return livePollers; }
int PollersStarted() { return pollersStarted; }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace fake

namespace sharegauge {

bool QueryFreeBytes(const std::string& path, std::uint64_t& freeBytes) noexcept {
  std::unique_lock lock(fake::mutex);
  fake::PathState& state = fake::paths[path];
  ++state.started;
  state.times.push_back(fake::Clock::now());
  if (state.mode == fake::Mode::Block) {
    ++state.blocked;
    fake::changed.wait(lock, [&] { return state.mode != fake::Mode::Block; });
    --state.blocked;
  }
  freeBytes = state.freeBytes;
  if (state.mode != fake::Mode::Answer) return false;
  state.answered.insert(freeBytes);
  return true;
}

bool StartPoller(const std::string& path) noexcept {
  if (fake::failingStarts > 0) {
    --fake::failingStarts;
    return false;
  }
  ++fake::livePollers;
  ++fake::pollersStarted;
  std::thread([path] {
    PollNetworkDrive(path);
    --fake::livePollers;
  }).detach();
  return true;
}

}  // namespace sharegauge
