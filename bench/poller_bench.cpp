// What pollers cost a host, each figure beside a reference measured in the
// same run: the cost of a watched path against a plain thread per path, what
// a clean-up costs and how fast it ends every poller, with and without the
// host's global futex hash. Each measurement runs in a fresh child process
// so that none inherits another's threads or heap. Prints one JSON object
// per figure.
//
// usage: sharegauge_bench_pollers [--smoke]
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_paths.h"
#include "bench_platform.h"
#include "measure.h"
#include "poller_workloads.h"
#include "sharegauge.h"

#ifndef PR_FUTEX_HASH  // Linux 6.16's, missing from older headers
#  define PR_FUTEX_HASH 78
#  define PR_FUTEX_HASH_SET_SLOTS 1
#endif

namespace {

using bench::Clock;
using bench::CpuSeconds;
using bench::InChild;
using bench::MedianOfColumns;
using bench::PlainPollers;
using bench::Report;
using bench::ResidentBytes;
using bench::Seconds;
using bench::UntilThreadsAre;
using bench::WaitAllRead;
using bench::WaitNoPollers;
using namespace std::chrono_literals;

struct Settings {
  int manyPaths = 10000;
  std::chrono::milliseconds cpuWindow{5000};
  int repetitions = 5;
};

// Microseconds of CPU per poll (0 when the window saw none).
double PerPoll(double cpuSeconds, long polls) {
  return polls > 0 ? cpuSeconds / static_cast<double>(polls) * 1e6 : 0.0;
}

// {register s, resident bytes per path, threads per path, CPU us per poll,
//  clear s, until every poller returned s, until every thread is gone s}
std::vector<double> PlainCost(int count, std::chrono::milliseconds cpuWindow) {
  auto* plain = new PlainPollers;  // outlives detached threads on purpose
  const auto paths = bench::SharePaths(count);
  const double rss = ResidentBytes();
  const int threads = ProcessThreads();
  const auto start = Clock::now();
  for (const auto& path : paths) {
    {
      std::lock_guard lock(plain->mutex);
      plain->table[path] = bench::AnsweredGiB;
    }
    ++plain->live;
    std::thread(bench::PlainPoll, std::ref(*plain), path).detach();
  }
  const double registerSeconds = Seconds(Clock::now() - start);
  while (plain->polls < count) std::this_thread::sleep_for(1ms);
  const double perPath = (ResidentBytes() - rss) / count;
  const double threadsPerPath = static_cast<double>(ProcessThreads() - threads) / count;
  const double cpu = CpuSeconds();
  const long polls = plain->polls;
  std::this_thread::sleep_for(cpuWindow);
  const double cpuPerPoll = PerPoll(CpuSeconds() - cpu, plain->polls - polls);
  const auto stop = Clock::now();
  {
    std::lock_guard lock(plain->mutex);
    plain->table.clear();
  }
  plain->keepPolling = false;
  const double clear = Seconds(Clock::now() - stop);
  while (plain->live != 0) std::this_thread::sleep_for(100us);
  const double returned = Seconds(Clock::now() - stop);
  return {
      registerSeconds, perPath, threadsPerPath, cpuPerPoll, clear, returned, UntilThreadsAre(threads, stop)};
}

// The floor under any stop: `count` bare threads asleep on one condition
// variable, woken by one notify_all, until every one has returned.
std::vector<double> BareWake(int count) {
  const int threads = ProcessThreads();
  auto* shared = new PlainPollers;  // its mutex, flag and counter; outlives the threads
  std::condition_variable* wake = new std::condition_variable;
  std::atomic<int>* asleep = new std::atomic<int>{0};
  for (int i = 0; i < count; ++i) {
    ++shared->live;
    std::thread([shared, wake, asleep] {
      std::unique_lock lock(shared->mutex);
      ++*asleep;
      wake->wait(lock, [&] { return !shared->keepPolling; });
      lock.unlock();
      --shared->live;
    }).detach();
  }
  while (*asleep < count) std::this_thread::sleep_for(1ms);
  const auto stop = Clock::now();
  {
    std::lock_guard lock(shared->mutex);
    shared->keepPolling = false;
  }
  wake->notify_all();
  while (shared->live != 0) std::this_thread::sleep_for(100us);
  const double returned = Seconds(Clock::now() - stop);
  return {returned, UntilThreadsAre(threads, stop)};
}

std::vector<double> LibraryCost(int count, std::chrono::milliseconds cpuWindow,
                                bool globalFutexHash = false) {
  // What a host with many paths may do itself before it starts threads.
  if (globalFutexHash) prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, 0, 0, 0);
  const auto paths = bench::SharePaths(count);
  const double rss = ResidentBytes();
  const int threads = ProcessThreads();
  const auto start = Clock::now();
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  const double registerSeconds = Seconds(Clock::now() - start);
  WaitAllRead(paths);
  const double perPath = (ResidentBytes() - rss) / count;
  const double threadsPerPath = static_cast<double>(ProcessThreads() - threads) / count;
  const double cpu = CpuSeconds();
  const long polls = bench::QueriesAnswered();
  std::this_thread::sleep_for(cpuWindow);
  const double cpuPerPoll = PerPoll(CpuSeconds() - cpu, bench::QueriesAnswered() - polls);
  const auto stop = Clock::now();
  CleanupAllNetworkDrives();
  const double clear = Seconds(Clock::now() - stop);
  WaitNoPollers();
  const double returned = Seconds(Clock::now() - stop);
  return {
      registerSeconds, perPath, threadsPerPath, cpuPerPoll, clear, returned, UntilThreadsAre(threads, stop)};
}

// The two stop figures: until every poller has returned, and until the kernel
// has ended every poller thread. `ours` and `theirs` end with those seconds.
void ReportStop(const std::string& paths, const std::vector<double>& ours, const std::string& reference,
                const std::vector<double>& theirs) {
  const std::size_t o = ours.size() - 2, t = theirs.size() - 2;
  Report("stop", "clean-up until every poller returned, " + paths, ours[o] * 1e3, "ms", reference,
         theirs[t] * 1e3);
  Report("stop", "clean-up until every poller thread is gone, " + paths, ours[o + 1] * 1e3, "ms", reference,
         theirs[t + 1] * 1e3);
}

void PathCost(const Settings& settings) {
  const int n = settings.manyPaths;
  std::vector<std::vector<double>> library, plain;
  const int repetitions = std::max(1, settings.repetitions / 2);
  for (int r = 0; r < repetitions; ++r) {
    library.push_back(InChild([&] { return LibraryCost(n, settings.cpuWindow); }));
    plain.push_back(InChild([&] { return PlainCost(n, settings.cpuWindow); }));
  }
  const auto l = MedianOfColumns(library), p = MedianOfColumns(plain);
  if (l.size() < 7 || p.size() < 7) return;
  const std::string paths = std::to_string(n) + " paths";
  const std::string reference = "plain thread per path, 1 s sleep";
  Report("path", "register " + paths, l[0] * 1e3, "ms", reference, p[0] * 1e3);
  Report("path", "resident memory per path, " + paths, l[1], "bytes", reference, p[1]);
  Report("path", "threads per path, " + paths, l[2], "threads", reference, p[2]);
  Report("path", "poller CPU per poll beyond the query, " + paths, l[3], "us", reference, p[3]);
  Report("stop", "the clean-up call itself, " + paths, l[4] * 1e3, "ms", "plain design's clear and flag",
         p[4] * 1e3);
  ReportStop(paths, l, reference, {p[5], p[6]});
  std::vector<std::vector<double>> global;
  for (int r = 0; r < repetitions; ++r)
    global.push_back(InChild([&] { return LibraryCost(n, settings.cpuWindow, true); }));
  const auto g = MedianOfColumns(global);
  if (g.size() >= 7) {
    Report("futex", "poller CPU per poll beyond the query, " + paths + ", the host's global futex hash", g[3],
           "us", "the kernel's default for the process", l[3]);
    Report("futex", "clean-up until every poller returned, " + paths + ", the host's global futex hash",
           g[5] * 1e3, "ms", "the kernel's default for the process", l[5] * 1e3);
  }
  std::vector<std::vector<double>> bare;
  for (int r = 0; r < repetitions; ++r) bare.push_back(InChild([&] { return BareWake(n); }));
  const auto b = MedianOfColumns(bare);
  if (b.size() >= 2) ReportStop(paths, l, "waking as many bare threads on one condition variable", b);
}

std::vector<double> LibraryStop(int count) {
  const int threads = ProcessThreads();
  const auto paths = bench::SharePaths(count);
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  WaitAllRead(paths);
  const auto stop = Clock::now();
  CleanupAllNetworkDrives();
  WaitNoPollers();
  const double returned = Seconds(Clock::now() - stop);
  return {returned, UntilThreadsAre(threads, stop)};
}

void StopLatency(const Settings& settings) {
  std::vector<std::vector<double>> library, plain;
  for (int r = 0; r < settings.repetitions; ++r) {
    library.push_back(InChild([] { return LibraryStop(10); }));
    plain.push_back(InChild([] {
      const auto cost = PlainCost(10, 0ms);
      return std::vector<double>{cost[5], cost[6]};
    }));
  }
  const auto l = MedianOfColumns(library), p = MedianOfColumns(plain);
  if (l.size() >= 2 && p.size() >= 2) ReportStop("10 paths", l, "plain thread per path, 1 s sleep", p);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) settings = {200, 1100ms, 1};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  StopLatency(settings);
  PathCost(settings);
  return 0;
}
