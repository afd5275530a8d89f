// What one CheckNetworkDrive costs with 10, 1,000 and 10,000 registered
// paths, beside the floor for the same keys (read_floor.h) and beside a read
// of a plain design: one std::mutex lock and unlock plus one find in a
// std::map<std::string, double, std::less<>>.
// Also counts heap Allocations per read through a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "bench_paths.h"
#include "bench_platform.h"
#include "process_threads.h"
#include "read_floor.h"
#include "sharegauge.h"

namespace {

std::atomic<long> Allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Registers exactly `count` paths and waits for their first readings, so
// that reads see a settled table with every poller asleep.
const std::vector<std::string>& Registered(int count) {
  static int registered = 0;
  static std::vector<std::string> order;
  static const int baseline = ProcessThreads();
  if (registered != count) {
    // The last size's pollers must be gone, threads and all, before this
    // size is measured: the kernel ending thousands of threads would
    // disturb the reads.
    CleanupAllNetworkDrives();
    while (fake::LiveThreads() != 0 || ProcessThreads() > baseline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto paths = bench::SharePaths(count);
    for (const auto& path : paths) AddNetworkDrive(path.c_str());
    for (const auto& path : paths) {
      double reading = 0;
      while (CheckNetworkDrive(path.c_str(), &reading) != 1 || reading != bench::AnsweredGiB)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    order = bench::Shuffled(paths);
    registered = count;
  }
  return order;
}

// The tables of each size, built once on a fresh heap (the first floor run
// comes before any poller), so that every run reads the same layout, beside
// pollers or not.
// Filled in the order the library is, read in the same shuffled order.
struct Tables {
  std::vector<std::string> keys;
  bench::FloorTable floor;
  std::mutex mutex;
  std::map<std::string, double, std::less<>> map;
  explicit Tables(const std::vector<std::string>& paths)
      : keys(bench::Shuffled(paths)), floor(paths, bench::AnsweredGiB) {
    for (const auto& path : paths) map.emplace(path, bench::AnsweredGiB);
  }
};

Tables& TablesOf(int count) {
  static std::map<int, std::unique_ptr<Tables>> tables;
  auto& of = tables[count];
  if (!of) of = std::make_unique<Tables>(bench::SharePaths(count));
  return *of;
}

void BM_CheckNetworkDrive(benchmark::State& state) {
  Registered(static_cast<int>(state.range(0)));
  // The floor's own strings, in its order: the same memory to hash and compare.
  const auto& keys = TablesOf(static_cast<int>(state.range(0))).keys;
  std::size_t next = 0;
  double reading = 0;
  const long before = Allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckNetworkDrive(keys[next].c_str(), &reading));
    benchmark::DoNotOptimize(reading);
    if (++next == keys.size()) next = 0;
  }
  state.counters["allocs_per_read"] = benchmark::Counter(static_cast<double>(Allocations.load() - before) /
                                                         static_cast<double>(state.iterations()));
}

// Reads the floor through `read`: its call, or the same read folded in.
template <typename Read>
void FloorLoop(benchmark::State& state, Read read) {
  const Tables& tables = TablesOf(static_cast<int>(state.range(0)));
  std::size_t next = 0;
  double reading = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(tables.floor, tables.keys[next].c_str(), reading));
    benchmark::DoNotOptimize(reading);
    if (++next == tables.keys.size()) next = 0;
  }
}

int CalledFloor(const bench::FloorTable& floor, const char* path, double& reading) {
  return floor.Read(path, reading);
}

void BM_FloorHashProbe(benchmark::State& state) { FloorLoop(state, CalledFloor); }

// The floor folded into the loop: what a call costs it, for comparison only.
void BM_FloorFoldedIn(benchmark::State& state) {
  FloorLoop(state, [](const bench::FloorTable& floor, const char* path, double& reading) {
    return floor.ReadFolded(path, reading);
  });
}

void BM_MutexMapFind(benchmark::State& state) {
  Tables& tables = TablesOf(static_cast<int>(state.range(0)));
  std::size_t next = 0;
  double reading = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(tables.mutex);
      const auto entry = tables.map.find(std::string_view(tables.keys[next].c_str()));
      reading = entry != tables.map.end() ? entry->second : 0.0;
    }
    benchmark::DoNotOptimize(reading);
    if (++next == tables.keys.size()) next = 0;
  }
}

// The same floor while as many of the library's pollers run beside it as in
// BM_CheckNetworkDrive: what the pollers' presence alone costs a read.
void BM_FloorBesidePollers(benchmark::State& state) {
  Registered(static_cast<int>(state.range(0)));
  FloorLoop(state, CalledFloor);
}

BENCHMARK(BM_FloorHashProbe)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FloorFoldedIn)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_MutexMapFind)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CheckNetworkDrive)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FloorBesidePollers)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
