/*
 * Answers volume queries from a per-path script instead of asking the OS, and records each call so
 * that tests can count them. All state sits in one map under Mutex: tests write a path's entry,
 * and QueryVolume, QueryReadOnly and RefreshVolumeMemo read it when the code under test calls
 * them. A change that can end a wait is followed by a notify on Changed, whose waiters check their
 * own entry again. Reset has to drain waiting and sleeping calls before it drops the map.
 */
#include "fake_platform.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform.h"

namespace fake {
namespace {

enum class Mode { Fail, Answer, Block };
// The longest a blocked query waits for its test to release it.
constexpr std::chrono::seconds BlockDeadline{60};

// Any lookup creates a missing entry, so these defaults are what an unconfigured path gets:
// queries fail and counts read 0. Calls hold a reference to their entry across waits; std::map
// keeps it valid while other paths are added, and only the clear in Reset ends it.
struct PathState {
  Mode mode = Mode::Fail;
  std::uint64_t freeBytes = 0;
  bool mountRoot = false;
  bool networkOrFuse = false;
  bool meantForNetworkOrFuse = false;
  bool readOnly = false, readOnlyApart = false, factsDue = false;
  std::chrono::milliseconds delay{0};
  int started = 0;
  int askedReadOnly = 0;  // queries of the read-only flag alone
  int memoRefreshes = 0;
  bool apartBlocks = false;
  int apartBlocked = 0;
  int blocked = 0;
  int delayed = 0;             // inside an answer's delay right now
  // A counter, not a flag: one bump frees the queries already blocked, while a later one starts
  // from the new value and blocks.
  std::uint64_t releases = 0;  // bumped by ReleaseBlocked
  std::uint64_t releasedBytes = 0;
  std::vector<Clock::time_point> times;
  std::set<std::uint64_t> answered;
};

std::mutex Mutex;
std::condition_variable Changed;
std::map<std::string, PathState> Paths;

// Replaces mode, byte count and volume flags but keeps counters and delay. Fail and Block pass no
// volume, so they also set the flags back to false.
void Set(const std::string& path, Mode mode, std::uint64_t freeBytes, const fake::Volume& volume = {}) {
  {
    std::lock_guard lock(Mutex);
    Paths[path].mode = mode;
    Paths[path].freeBytes = freeBytes;
    Paths[path].mountRoot = volume.mountRoot;
    Paths[path].networkOrFuse = volume.networkOrFuse;
    Paths[path].meantForNetworkOrFuse = volume.meantForNetworkOrFuse;
    Paths[path].readOnly = volume.readOnly;
    Paths[path].readOnlyApart = volume.readOnlyApart;
    Paths[path].factsDue = volume.factsDue;
  }
  // Waiters of all paths share this condition variable; waking just one could pick a call on
  // another path and leave the right one asleep.
  Changed.notify_all();
}

// Under Mutex: a question asked apart, which blocks while the test says so.
bool AskApart(const std::string& path, PathState& state, std::unique_lock<std::mutex>& lock) {
  if (!state.apartBlocks) return true;
  ++state.apartBlocked;
  // The wait gives up the lock, so the test can get in to release it and other calls can proceed.
  const bool released =
      Changed.wait_for(lock, BlockDeadline * TestTimeScale(), [&] { return !state.apartBlocks; });
  --state.apartBlocked;
  if (!released)
    std::fprintf(stderr, "fake question of \"%s\" asked apart: blocked past its deadline, never released\n",
                 path.c_str());
  return released;
}

}  // namespace

void Answer(const std::string& path, std::uint64_t freeBytes, const Volume& volume,
            std::chrono::milliseconds delay) {
  Set(path, Mode::Answer, freeBytes, volume);
  std::lock_guard lock(Mutex);
  Paths[path].delay = delay;
}
void Fail(const std::string& path) { Set(path, Mode::Fail, 0); }
void Block(const std::string& path) { Set(path, Mode::Block, 0); }

void ReleaseBlocked(const std::string& path, std::uint64_t freeBytes) {
  {
    std::lock_guard lock(Mutex);
    // Bytes and counter change under one lock, so a query that sees the new count also sees the
    // bytes meant for it.
    Paths[path].releasedBytes = freeBytes;
    ++Paths[path].releases;
  }
  Changed.notify_all();
}

void BlockAskedApart(const std::string& path) {
  std::lock_guard lock(Mutex);
  Paths[path].apartBlocks = true;
}

void ReleaseAskedApart(const std::string& path) {
  {
    std::lock_guard lock(Mutex);
    Paths[path].apartBlocks = false;
  }
  Changed.notify_all();
}

void Reset() {
  {
    std::lock_guard lock(Mutex);
    // Leaving Block mode ends the waits in QueryVolume; clearing apartBlocks ends those in
    // AskApart.
    for (auto& [path, state] : Paths) state.mode = Mode::Fail, state.apartBlocks = false;
  }
  Changed.notify_all();
  // Blocked queries still read their entries: keep the map, drop the counts.
  WaitUntil([] {
    std::lock_guard lock(Mutex);
    // Delayed queries count too: they sleep without the lock but use their entry again afterwards,
    // so clearing the map under them would leave a dangling reference.
    for (auto& [path, state] : Paths)
      if (state.blocked != 0 || state.delayed != 0 || state.apartBlocked != 0) return false;
    return true;
  });
  std::lock_guard lock(Mutex);
  Paths.clear();
  ResetThreadCounts();
}

int QueriesStarted(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].started;
}

int QueriesBlocked(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].blocked;
}

bool Answered(const std::string& path, std::uint64_t freeBytes) {
  std::lock_guard lock(Mutex);
  return Paths[path].answered.contains(freeBytes);
}

int QueriesAskingReadOnly(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].askedReadOnly;
}

int MemoRefreshes(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].memoRefreshes;
}

int AskedApartBlocked(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].apartBlocked;
}

std::vector<Clock::time_point> QueryTimes(const std::string& path) {
  std::lock_guard lock(Mutex);
  return Paths[path].times;
}

}  // namespace fake

namespace sharegauge {

bool QueryVolume(const std::string& path, VolumeMemo&, VolumeAnswer& answer) noexcept {
  std::unique_lock lock(fake::Mutex);
  fake::PathState& state = fake::Paths[path];
  // Counted before any block or delay, so a test can wait until a query has started and then act
  // while it hangs.
  ++state.started;
  state.times.push_back(fake::Clock::now());
  if (state.mode == fake::Mode::Block) {
    const std::uint64_t releases = state.releases;
    ++state.blocked;
    // A test that never releases its block fails here, with this message,
    // before ctest's own timeout ends the whole program.
    if (!fake::Changed.wait_for(lock, fake::BlockDeadline * TestTimeScale(), [&] {
          // Wakes on a mode change or a release newer than this query: one that began at 2
          // releases leaves at 3.
          return state.mode != fake::Mode::Block || state.releases != releases;
        })) {
      --state.blocked;
      std::fprintf(stderr, "fake query of \"%s\": blocked past its deadline, never released\n", path.c_str());
      answer.error = ETIMEDOUT;
      return false;
    }
    --state.blocked;
    // Still in Block mode means a release woke it: it answers with the released bytes and default
    // flags. After a mode change it falls through and is served by the new mode, delay included.
    if (state.mode == fake::Mode::Block) {
      answer = {};
      answer.freeBytes = state.releasedBytes;
      state.answered.insert(answer.freeBytes);
      return true;
    }
  }
  if (state.mode == fake::Mode::Answer && state.delay.count() > 0) {
    // Copied while locked, because Answer may change the entry's delay during the sleep.
    const auto delay = state.delay;
    ++state.delayed;
    lock.unlock();
    std::this_thread::sleep_for(delay);  // the query's own time, not the test's wait
    lock.lock();
    --state.delayed;
  }
  // Filled after the delay, so the settings at its end count: a path switched to Fail during a 50
  // ms delay makes this query fail.
  answer = {};
  answer.freeBytes = state.freeBytes;
  answer.mountRoot = state.mountRoot;
  answer.networkOrFuse = state.networkOrFuse;
  answer.meantForNetworkOrFuse = state.meantForNetworkOrFuse;
  // With readOnlyApart set, a read-only volume reports readOnlyKnown false and readOnly false
  // here; only QueryReadOnly gives the real flag.
  answer.readOnlyKnown = !state.readOnlyApart;
  answer.readOnly = answer.readOnlyKnown && state.readOnly;
  answer.factsDue = state.factsDue;
  if (state.mode != fake::Mode::Answer) return false;
  state.answered.insert(answer.freeBytes);
  return true;
}

// Ignores the mode, so a path whose volume queries fail still answers here. If the block outlasts
// its deadline, `readOnly` is left untouched.
bool QueryReadOnly(const std::string& path, bool& readOnly) noexcept {
  std::unique_lock lock(fake::Mutex);
  fake::PathState& state = fake::Paths[path];
  ++state.askedReadOnly;
  if (!fake::AskApart(path, state, lock)) return false;
  readOnly = state.readOnly;
  return true;
}

void RefreshVolumeMemo(const std::string& path, VolumeMemo&) noexcept {
  std::unique_lock lock(fake::Mutex);
  fake::PathState& state = fake::Paths[path];
  ++state.memoRefreshes;
  // The result is dropped, since a refresh reports nothing to its caller; the memo itself stays
  // unchanged.
  fake::AskApart(path, state, lock);
}

}  // namespace sharegauge
