#include "fake_platform.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform.h"

namespace fake {
namespace {

enum class Mode { Fail, Answer, Block };

struct PathState {
  Mode mode = Mode::Fail;
  std::uint64_t freeBytes = 0;
  bool mountRoot = false;
  bool networkOrFuse = false;
  int started = 0;
  int blocked = 0;
  std::uint64_t releases = 0;  // bumped by ReleaseBlocked
  std::uint64_t releasedBytes = 0;
  std::vector<Clock::time_point> times;
  std::set<std::uint64_t> answered;
};

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, PathState> paths;
std::atomic<int> livePollers{0};
std::atomic<int> pollersStarted{0};
std::atomic<int> failingStarts{0};

void Set(const std::string& path, Mode mode, std::uint64_t freeBytes, const fake::Volume& volume = {}) {
  {
    std::lock_guard lock(mutex);
    paths[path].mode = mode;
    paths[path].freeBytes = freeBytes;
    paths[path].mountRoot = volume.mountRoot;
    paths[path].networkOrFuse = volume.networkOrFuse;
  }
  changed.notify_all();
}

}  // namespace

void Answer(const std::string& path, std::uint64_t freeBytes, const Volume& volume) {
  Set(path, Mode::Answer, freeBytes, volume);
}
void Fail(const std::string& path) { Set(path, Mode::Fail, 0); }
void Block(const std::string& path) { Set(path, Mode::Block, 0); }

void ReleaseBlocked(const std::string& path, std::uint64_t freeBytes) {
  {
    std::lock_guard lock(mutex);
    paths[path].releasedBytes = freeBytes;
    ++paths[path].releases;
  }
  changed.notify_all();
}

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

}  // namespace fake

namespace sharegauge {

bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  std::unique_lock lock(fake::mutex);
  fake::PathState& state = fake::paths[path];
  ++state.started;
  state.times.push_back(fake::Clock::now());
  if (state.mode == fake::Mode::Block) {
    const std::uint64_t releases = state.releases;
    ++state.blocked;
    fake::changed.wait(lock, [&] { return state.mode != fake::Mode::Block || state.releases != releases; });
    --state.blocked;
    if (state.mode == fake::Mode::Block) {
      answer = {};
      answer.freeBytes = state.releasedBytes;
      state.answered.insert(answer.freeBytes);
      return true;
    }
  }
  answer = {};
  answer.freeBytes = state.freeBytes;
  answer.mountRoot = state.mountRoot;
  answer.networkOrFuse = state.networkOrFuse;
  if (state.mode != fake::Mode::Answer) return false;
  state.answered.insert(answer.freeBytes);
  return true;
}

// Counts the threads it starts until their entry returns.
bool StartThread(void (*entry)(void*), void* argument, const ThreadOptions&) noexcept {
  if (fake::failingStarts > 0) {
    --fake::failingStarts;
    return false;
  }
  ++fake::livePollers;
  ++fake::pollersStarted;
  try {
    std::thread([entry, argument] {
      entry(argument);
      --fake::livePollers;
    }).detach();
    return true;
  } catch (...) {
    --fake::livePollers;
    return false;
  }
}

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}  // the unit tests never fork
std::uint64_t ProcessId() noexcept { return 1; }

}  // namespace sharegauge
