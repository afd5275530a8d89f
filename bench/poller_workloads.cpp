/*
 * Workloads that the benchmark programs run and time. The library's side registers paths, waits
 * until each has a reading, then has several threads read them in a loop, while the plain side is
 * one polling thread per path over a table behind a mutex. Reader threads time each read into
 * histograms, which are reduced to percentiles at the end.
 */
#include "poller_workloads.h"

#include <algorithm>
#include <thread>

#include "bench_paths.h"
#include "bench_platform.h"
#include "measure.h"
#include "sharegauge.h"

namespace bench {

using namespace std::chrono_literals;

// Polls path by path with no deadline, so a path whose query hangs would keep it here.
void WaitAllRead(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    double reading = 0;
    while (CheckNetworkDrive(path.c_str(), &reading) != 1 || reading != AnsweredGiB)
      std::this_thread::sleep_for(1ms);
  }
}

void WaitNoPollers() {
  while (fake::LiveThreads() != 0) std::this_thread::sleep_for(100us);
}

// Returns p50, p99 and p99.9 in that order, which callers index by position. Each is the lower
// edge in ns of the bucket where the running count first exceeds q * total: of 1000 reads, p50 is
// the bucket holding the 501st. An empty histogram gives the last bucket's edge, not 0.
std::vector<double> Percentiles(const Histogram& histogram) {
  std::uint64_t total = 0;
  for (auto count : histogram) total += count;
  std::vector<double> result;
  for (const double q : {0.5, 0.99, 0.999}) {
    const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(total));
    std::uint64_t seen = 0;
    std::size_t bucket = 0;
    while (bucket + 1 < histogram.size() && seen + histogram[bucket] <= wanted) seen += histogram[bucket++];
    result.push_back(static_cast<double>(bucket) * 10.0);
  }
  return result;
}

std::vector<double> ReadLatency(int readers, std::chrono::milliseconds window,
                                const std::function<void(const std::string&)>& read,
                                const std::vector<std::string>& keys) {
  std::vector<Histogram> histograms(static_cast<std::size_t>(readers));  // 800 KB each: on the heap
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      Histogram& histogram = histograms[static_cast<std::size_t>(t)];
      histogram.fill(0);
      // Spreads the readers' starting points: with 10 keys, reader 1 starts at 7 and reader 2 at
      // 4. `keys` must not be empty.
      std::size_t next = static_cast<std::size_t>(t) * 97 % keys.size();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        read(keys[next]);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        // Buckets are 10 ns wide, so 1234 ns lands in bucket 123; the last bucket takes everything
        // slower.
        ++histogram[std::min<std::size_t>(static_cast<std::size_t>(took / 10), histogram.size() - 1)];
        if (++next == keys.size()) next = 0;
      }
    });
  }
  std::this_thread::sleep_for(window);
  stop = true;
  // After the joins no thread writes a histogram, so merging needs no lock.
  for (auto& thread : threads) thread.join();
  Histogram merged{};
  for (const auto& histogram : histograms)
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i] += histogram[i];
  return Percentiles(merged);
}

// Leaves its pollers running and the hang unreleased, so it belongs in a child process.
std::vector<double> LibraryLatency(int readers, bool withHang, int count, std::chrono::milliseconds window) {
  const auto paths = SharePaths(count);
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  WaitAllRead(paths);
  const std::string hung = "\\\\unreachable01\\projects-hung\\";
  if (withHang) {
    // Set before the path is added, or its first query could be answered.
    HangPath(hung);
    AddNetworkDrive(hung.c_str());
  }
  auto keys = Shuffled(paths);
  if (withHang) keys.push_back(hung);  // the hung share is read too
  return ReadLatency(
      readers, window,
      [](const std::string& key) {
        double reading;
        CheckNetworkDrive(key.c_str(), &reading);
      },
      keys);
}

void PlainPoll(PlainPollers& plain, std::string path) {
  while (plain.keepPolling) {
    const auto bytes = static_cast<std::uint64_t>(AnsweredGiB * SHAREGAUGE_BYTES_PER_GIB);
    {
      std::lock_guard lock(plain.mutex);
      plain.table[path] = static_cast<double>(bytes) / SHAREGAUGE_BYTES_PER_GIB;
    }
    plain.polls.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(1s);
  }
  // Last touch of `plain`: whoever waits for `live` to reach 0 counts this poller as returned.
  --plain.live;
}

void PlainRead(std::mutex& mutex, const PlainTable& table, const std::string& key) {
  std::lock_guard lock(mutex);
  const auto entry = table.find(std::string_view(key.c_str()));
  // Volatile, so that the compiler cannot drop the lookup being timed.
  volatile double reading = entry != table.end() ? entry->second : 0.0;
  (void)reading;
}

}  // namespace bench
