// What pollers cost a host, each figure beside a reference measured in the
// same run: read latency under contention and beside a hung share, the cost
// of a watched path against a plain thread per path, what a clean-up costs
// and how fast it ends every poller, and the worst read while a clean-up and
// adds race. Each measurement runs in a fresh child process so that none
// inherits another's threads or heap. Prints one JSON object per figure.
//
// usage: sharegauge_bench_pollers [--smoke]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_paths.h"
#include "bench_platform.h"
#include "measure.h"
#include "process_threads.h"
#include "read_floor.h"
#include "sharegauge.h"

#ifndef PR_FUTEX_HASH  // Linux 6.16's, missing from older headers
#  define PR_FUTEX_HASH 78
#  define PR_FUTEX_HASH_SET_SLOTS 1
#endif

namespace {

using bench::Clock;
using bench::CpuSeconds;
using bench::InChild;
using bench::Median;
using bench::MedianOfColumns;
using bench::Report;
using bench::ResidentBytes;
using bench::Seconds;
using bench::UntilThreadsAre;
using namespace std::chrono_literals;

struct Settings {
  int manyPaths = 10000;
  std::size_t forkHostBytes = std::size_t{2} << 30;
  int forks = 20;
  std::vector<int> contendedPaths{10, 1000, 10000};
  std::chrono::milliseconds readWindow{2000};
  std::chrono::milliseconds cpuWindow{5000};
  int repetitions = 5;
};

void WaitAllRead(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    double reading = 0;
    while (CheckNetworkDrive(path.c_str(), &reading) != 1 || reading != bench::AnsweredGiB)
      std::this_thread::sleep_for(1ms);
  }
}

void WaitNoPollers() {
  while (fake::LivePollers() != 0) std::this_thread::sleep_for(100us);
}

// ---- read latency under contention ----------------------------------------

// 10 ns buckets up to 1 ms (10,000 threads' wake-ups push reads past 100 us);
// the last bucket holds everything slower.
using Histogram = std::array<std::uint64_t, 100001>;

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

std::vector<double> ReadLatency(int readers, const std::chrono::milliseconds window,
                                const std::function<void(const std::string&)>& read,
                                const std::vector<std::string>& keys) {
  std::vector<Histogram> histograms(static_cast<std::size_t>(readers));  // 800 KB each: on the heap
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      Histogram& histogram = histograms[static_cast<std::size_t>(t)];
      histogram.fill(0);
      std::size_t next = static_cast<std::size_t>(t) * 97 % keys.size();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        read(keys[next]);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        ++histogram[std::min<std::size_t>(static_cast<std::size_t>(took / 10), histogram.size() - 1)];
        if (++next == keys.size()) next = 0;
      }
    });
  }
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& thread : threads) thread.join();
  Histogram merged{};
  for (const auto& histogram : histograms)
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i] += histogram[i];
  return Percentiles(merged);
}

using PlainTable = std::map<std::string, double, std::less<>>;

// A read without the library: the lock, a find by the host's C string, and
// the value copied out.
void PlainRead(std::mutex& mutex, const PlainTable& table, const std::string& key) {
  std::lock_guard lock(mutex);
  const auto entry = table.find(std::string_view(key.c_str()));
  volatile double reading = entry != table.end() ? entry->second : 0.0;
  (void)reading;
}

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

std::vector<double> LibraryLatency(int readers, bool withHang, int count, const Settings& settings) {
  const auto paths = bench::SharePaths(count);
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  WaitAllRead(paths);
  const std::string hung = "\\\\unreachable01\\projects-hung\\";
  if (withHang) {
    bench::HangPath(hung);
    AddNetworkDrive(hung.c_str());
  }
  auto keys = bench::Shuffled(paths);
  if (withHang) keys.push_back(hung);  // the hung share is read too
  return ReadLatency(
      readers, settings.readWindow,
      [](const std::string& key) {
        double reading;
        CheckNetworkDrive(key.c_str(), &reading);
      },
      keys);
}

void Contention(const Settings& settings) {
  for (const int count : settings.contendedPaths) {
    for (const int readers : {1, 8, 15}) {
      std::vector<std::vector<double>> floor, library, hung;
      for (int r = 0; r < settings.repetitions; ++r) {
        floor.push_back(InChild([&] { return FloorLatency(readers, count, settings); }));
        library.push_back(InChild([&] { return LibraryLatency(readers, false, count, settings); }));
        if (count == settings.contendedPaths.front() || count == 1000)
          hung.push_back(InChild([&] { return LibraryLatency(readers, true, count, settings); }));
      }
      const auto f = MedianOfColumns(floor), l = MedianOfColumns(library);
      const auto h = hung.empty() ? std::vector<double>{} : MedianOfColumns(hung);
      const char* names[] = {"p50", "p99", "p99.9"};
      for (std::size_t i = 0; i < 3 && i < f.size() && i < l.size(); ++i) {
        const std::string suffix = std::string(names[i]) + ", " + std::to_string(readers) + " readers";
        Report("contention", "read " + suffix + ", " + std::to_string(count) + " polled paths", l[i], "ns",
               "the floor, same readers", f[i]);
        if (i < h.size())
          Report("hang", "read " + suffix + ", " + std::to_string(count) + " paths while one share hangs",
                 h[i], "ns", "same reads, no share hung", l[i]);
      }
    }
  }
}

// ---- the plain design, as the reference for the poller figures -----------

// One detached thread per path that stores, sleeps a plain second and tests a
// flag: what a poller costs without this library's wake-up and bookkeeping.
struct PlainPollers {
  std::mutex mutex;
  PlainTable table;
  std::atomic<bool> keepPolling{true};
  std::atomic<int> live{0};
  std::atomic<long> polls{0};
};

void PlainPoll(PlainPollers& plain, std::string path) {
  while (plain.keepPolling) {
    const auto bytes = static_cast<std::uint64_t>(bench::AnsweredGiB * SHAREGAUGE_BYTES_PER_GIB);
    {
      std::lock_guard lock(plain.mutex);
      plain.table[path] = static_cast<double>(bytes) / SHAREGAUGE_BYTES_PER_GIB;
    }
    plain.polls.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(1s);
  }
  --plain.live;
}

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
    std::thread(PlainPoll, std::ref(*plain), path).detach();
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
  const auto percentiles = Percentiles(*histogram);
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

// The same readers on the plain design's table while its thread per path
// polls: the reference for reads at scale.
std::vector<double> PlainDesignLatency(int readers, int count, const Settings& settings) {
  auto* plain = new PlainPollers;  // outlives detached threads on purpose
  const auto paths = bench::SharePaths(count);
  for (const auto& path : paths) {
    ++plain->live;
    std::thread(PlainPoll, std::ref(*plain), path).detach();
  }
  while (plain->polls < count) std::this_thread::sleep_for(1ms);
  return ReadLatency(
      readers, settings.readWindow,
      [plain](const std::string& key) { PlainRead(plain->mutex, plain->table, key); },
      bench::Shuffled(paths));
}

void ReadsAtScale(const Settings& settings) {
  constexpr int readers = 8;
  std::vector<std::vector<double>> library, plain;
  for (int r = 0; r < settings.repetitions; ++r) {
    library.push_back(InChild([&] { return LibraryLatency(readers, false, settings.manyPaths, settings); }));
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
  while (fake::LivePollers() > (withAdds ? adds : 0) && Clock::now() < deadline)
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
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
    settings = {200, std::size_t{64} << 20, 3, {100}, 50ms, 1100ms, 1};
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Contention(settings);
  ReadsAtScale(settings);
  StopLatency(settings);
  PathCost(settings);
  CleanupRace(settings);
  ForkReads(settings);
  return 0;
}
