// The library's reads while its pollers run, each figure beside a reference
// measured in the same run: latency under contention and beside a hung
// share, at 10,000 polled paths against the plain design, the worst read
// while a clean-up and adds race, and reads while the host forks. Each
// measurement runs in a fresh child process so that none inherits another's
// threads or heap. Prints one JSON object per figure.
//
// usage: sharegauge_bench_loaded_reads [--smoke]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "read_floor.h"
#include "sharegauge.h"

namespace {

using bench::Clock;
using bench::Histogram;
using bench::InChild;
using bench::LibraryLatency;
using bench::MedianOfColumns;
using bench::PlainPollers;
using bench::ReadLatency;
using bench::Report;
using bench::WaitAllRead;
using bench::WaitNoPollers;
using namespace std::chrono_literals;

struct Settings {
  int manyPaths = 10000;
  std::size_t forkHostBytes = std::size_t{2} << 30;
  int forks = 20;
  std::vector<int> contendedPaths{10, 1000, 10000};
  std::chrono::milliseconds readWindow{2000};
  int repetitions = 5;
};

// ---- read latency under contention ----------------------------------------

// The floor (read_floor.h) on as many paths, read by as many threads.
std::vector<double> FloorLatency(int readers, int count, const Settings& settings) {
  const auto paths = bench::SharePaths(count);
  const bench::FloorTable table(paths, bench::AnsweredGiB);  // filled as the library is, read shuffled
  const auto keys = bench::Shuffled(paths);
  return ReadLatency(
      readers, settings.readWindow,
      [&](const std::string& key) {
        volatile double reading;
        double value = 0;
        table.Read(key.c_str(), value);
        reading = value;
        (void)reading;
      },
      keys);
}

void Contention(const Settings& settings) {
  for (const int count : settings.contendedPaths) {
    for (const int readers : {1, 4, 8, 15}) {
      std::vector<std::vector<double>> floor, library, hung;
      for (int r = 0; r < settings.repetitions; ++r) {
        floor.push_back(InChild([&] { return FloorLatency(readers, count, settings); }));
        library.push_back(
            InChild([&] { return LibraryLatency(readers, false, count, settings.readWindow); }));
        if (count == settings.contendedPaths.front() || count == 1000)
          hung.push_back(InChild([&] { return LibraryLatency(readers, true, count, settings.readWindow); }));
      }
      const auto f = MedianOfColumns(floor), l = MedianOfColumns(library);
      const auto worstFloor = bench::MaxOfColumns(floor), worst = bench::MaxOfColumns(library);
      const auto h = hung.empty() ? std::vector<double>{} : MedianOfColumns(hung);
      const char* names[] = {"p50", "p99", "p99.9"};
      for (std::size_t i = 0; i < 3 && i < f.size() && i < l.size(); ++i) {
        const std::string suffix = std::string(names[i]) + ", " + std::to_string(readers) + " readers";
        Report("contention", "read " + suffix + ", " + std::to_string(count) + " polled paths", l[i], "ns",
               "the floor, same readers", f[i]);
        if (i > 0)
          Report("contention",
                 "read " + suffix + ", " + std::to_string(count) + " polled paths, worst of " +
                     std::to_string(library.size()) + " rounds",
                 worst[i], "ns", "the floor's worst round", worstFloor[i]);
        if (i < h.size())
          Report("hang", "read " + suffix + ", " + std::to_string(count) + " paths while one share hangs",
                 h[i], "ns", "same reads, no share hung", l[i]);
      }
    }
  }
}

// ---- reads at scale and through a clean-up ---------------------------------

// The same readers on the plain design's table while its thread per path
// polls: the reference for reads at scale.
std::vector<double> PlainDesignLatency(int readers, int count, const Settings& settings) {
  auto* plain = new PlainPollers;  // outlives detached threads on purpose
  const auto paths = bench::SharePaths(count);
  for (const auto& path : paths) {
    ++plain->live;
    std::thread(bench::PlainPoll, std::ref(*plain), path).detach();
  }
  while (plain->polls < count) std::this_thread::sleep_for(1ms);
  return ReadLatency(
      readers, settings.readWindow,
      [plain](const std::string& key) { bench::PlainRead(plain->mutex, plain->table, key); },
      bench::Shuffled(paths));
}

void ReadsAtScale(const Settings& settings) {
  constexpr int readers = 8;
  std::vector<std::vector<double>> library, plain;
  for (int r = 0; r < settings.repetitions; ++r) {
    library.push_back(
        InChild([&] { return LibraryLatency(readers, false, settings.manyPaths, settings.readWindow); }));
    plain.push_back(InChild([&] { return PlainDesignLatency(readers, settings.manyPaths, settings); }));
  }
  const auto l = MedianOfColumns(library), p = MedianOfColumns(plain);
  const char* names[] = {"p50", "p99", "p99.9"};
  for (std::size_t i = 0; i < 3 && i < l.size() && i < p.size(); ++i)
    Report("scale",
           std::string("read ") + names[i] + ", 8 readers, " + std::to_string(settings.manyPaths) +
               " polled paths",
           l[i], "ns", "plain thread per path, same readers", p[i]);
}

// The worst read seen by four readers from the start of a clean-up of
// `count` sleeping pollers until it has ended them all, with or without a
// thread adding new paths from 2 ms into the clean-up on. `floorReads`: the
// readers read the floor's table instead, through the same clean-up: what
// the scheduler alone costs a reader while that many threads wake.
std::vector<double> WorstReadDuringCleanup(int count, bool withAdds, bool floorReads = false) {
  const auto paths = bench::SharePaths(count);
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  WaitAllRead(paths);
  const bench::FloorTable floor(paths, bench::AnsweredGiB);
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long long> worst{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::size_t next = static_cast<std::size_t>(t) * 997 % paths.size();
      while (!stop.load(std::memory_order_relaxed)) {
        const bool counted = measuring.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        double reading;
        if (floorReads)
          floor.Read(paths[next].c_str(), reading);
        else
          CheckNetworkDrive(paths[next].c_str(), &reading);
        const long long took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        if (counted && took > worst.load(std::memory_order_relaxed)) worst = took;
        if (++next == paths.size()) next = 0;
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  constexpr int adds = 1000;
  const auto newPaths = bench::SharePaths(count + adds);  // the last `adds` are new
  std::thread adder;
  measuring = true;
  const auto cleanupStart = Clock::now();
  if (withAdds)
    adder = std::thread([&] {
      std::this_thread::sleep_for(cleanupStart + 2ms - Clock::now());
      for (int i = count; i < count + adds; ++i)
        AddNetworkDrive(newPaths[static_cast<std::size_t>(i)].c_str());
    });
  CleanupAllNetworkDrives();
  if (adder.joinable()) adder.join();
  // Until the pollers that the clean-up dropped have all returned (an add
  // that beat the clean-up to the table is dropped too: hence the deadline).
  const auto deadline = Clock::now() + 10s;
  while (fake::LiveThreads() > (withAdds ? adds : 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(100us);
  measuring = false;
  stop = true;
  for (auto& reader : readers) reader.join();
  CleanupAllNetworkDrives();
  WaitNoPollers();
  return {static_cast<double>(worst.load()) / 1e3};
}

void CleanupRace(const Settings& settings) {
  std::vector<std::vector<double>> racing, alone, floor;
  for (int r = 0; r < settings.repetitions; ++r) {
    racing.push_back(InChild([&] { return WorstReadDuringCleanup(settings.manyPaths, true); }));
    alone.push_back(InChild([&] { return WorstReadDuringCleanup(settings.manyPaths, false); }));
    floor.push_back(InChild([&] { return WorstReadDuringCleanup(settings.manyPaths, true, true); }));
  }
  const auto withAdds = MedianOfColumns(racing), without = MedianOfColumns(alone),
             floorWorst = MedianOfColumns(floor);
  const std::string name = "worst read during a clean-up of " + std::to_string(settings.manyPaths) +
                           " sleeping pollers, 1000 adds racing it";
  if (!withAdds.empty() && !without.empty())
    Report("race", name, withAdds[0], "us", "same clean-up, no adds", without[0]);
  if (!withAdds.empty() && !floorWorst.empty())
    Report("race", name, withAdds[0], "us", "the floor's read through the same clean-up and adds",
           floorWorst[0]);
}

// ---- reads while the host forks --------------------------------------------

// {p99.9 ns, worst ns, forks during which a read took over 1 ms} of one
// thread's reads while the main thread forks a
// host of `hostBytes` written memory `forks` times, the children exiting at
// once. `library`: CheckNetworkDrive; else the floor read through a lock of
// the host's own, which the fork does not take: the kernel alone.
std::vector<double> ReadsDuringForks(bool library, const Settings& settings) {
  auto* ballast = new std::vector<char>(settings.forkHostBytes, 1);  // page tables the fork copies
  const auto paths = bench::SharePaths(1000);
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  WaitAllRead(paths);
  const bench::FloorTable floor(paths, bench::AnsweredGiB);
  std::mutex hostLock;
  const auto keys = bench::Shuffled(paths);
  auto* histogram = new Histogram{};
  std::atomic<bool> forking{false}, stop{false};
  std::atomic<long long> worst{0};
  std::atomic<int> forkNumber{0}, stalledForks{0};
  std::thread reader([&] {
    std::size_t next = 0;
    double reading;
    int lastStalled = -1;
    while (!stop.load(std::memory_order_relaxed)) {
      const bool during = forking.load(std::memory_order_relaxed);
      const int current = forkNumber.load(std::memory_order_relaxed);
      const auto start = Clock::now();
      if (library) {
        CheckNetworkDrive(keys[next].c_str(), &reading);
      } else {
        std::lock_guard lock(hostLock);
        floor.Read(keys[next].c_str(), reading);
      }
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      if (during) {
        ++(*histogram)[std::min<std::size_t>(static_cast<std::size_t>(took / 10), histogram->size() - 1)];
        if (took > worst.load(std::memory_order_relaxed)) worst.store(took, std::memory_order_relaxed);
        if (took > 1000000 && current != lastStalled) {
          lastStalled = current;
          stalledForks.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (++next == keys.size()) next = 0;
    }
  });
  for (int i = 0; i < settings.forks; ++i) {
    std::this_thread::sleep_for(5ms);
    forkNumber = i;
    forking = true;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    forking = false;
    waitpid(child, nullptr, 0);
  }
  stop = true;
  reader.join();
  const auto percentiles = bench::Percentiles(*histogram);
  (*ballast)[0] = 0;
  return {percentiles[2], static_cast<double>(worst.load()), static_cast<double>(stalledForks.load())};
}

void ForkReads(const Settings& settings) {
  std::vector<std::vector<double>> library, host;
  for (int r = 0; r < settings.repetitions; ++r) {
    library.push_back(InChild([&] { return ReadsDuringForks(true, settings); }));
    host.push_back(InChild([&] { return ReadsDuringForks(false, settings); }));
  }
  const auto l = MedianOfColumns(library), h = MedianOfColumns(host);
  if (l.size() < 3 || h.size() < 3) return;
  const std::string size = std::to_string(settings.forkHostBytes >> 20) + " MiB host";
  const std::string reference = "the floor through a lock of the host's own";
  Report("fork", "read p99.9 while a " + size + " forks", l[0], "ns", reference, h[0]);
  Report("fork", "worst read while a " + size + " forks", l[1] / 1e3, "us", reference, h[1] / 1e3);
  Report("fork",
         "forks of " + std::to_string(settings.forks) + " during which a read took over 1 ms, " + size, l[2],
         "forks", reference, h[2]);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0)
    settings = {200, std::size_t{64} << 20, 3, {100}, 50ms, 1};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Contention(settings);
  ReadsAtScale(settings);
  CleanupRace(settings);
  ForkReads(settings);
  return 0;
}
