// What the pollers' benchmarks share: waits on the library, read latency
// histograms, and the plain design that their figures are measured against.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// Until every path reads the benchmarks' answer.
void WaitAllRead(const std::vector<std::string>& paths);
// Until every poller thread the library started has returned.
void WaitNoPollers();

// 10 ns buckets up to 1 ms (10,000 threads' wake-ups push reads past 100 us);
// the last bucket holds everything slower.
using Histogram = std::array<std::uint64_t, 100001>;
// {p50, p99, p99.9} in ns.
std::vector<double> Percentiles(const Histogram& histogram);

// {p50, p99, p99.9} ns of `readers` threads calling `read` over `keys` in
// turn for `window`.
std::vector<double> ReadLatency(int readers, std::chrono::milliseconds window,
                                const std::function<void(const std::string&)>& read,
                                const std::vector<std::string>& keys);

// The same figures for the library's reads of `count` polled paths, and,
// with `withHang`, one share more whose queries hang and which is read too.
std::vector<double> LibraryLatency(int readers, bool withHang, int count, std::chrono::milliseconds window);

using PlainTable = std::map<std::string, double, std::less<>>;

// One detached thread per path that stores, sleeps a plain second and tests a
// flag: what a poller costs without this library's wake-up and bookkeeping.
struct PlainPollers {
  std::mutex mutex;
  PlainTable table;
  std::atomic<bool> keepPolling{true};
  std::atomic<int> live{0};
  std::atomic<long> polls{0};
};
void PlainPoll(PlainPollers& plain, std::string path);

// A read without the library: the lock, a find by the host's C string, and
// the value copied out.
void PlainRead(std::mutex& mutex, const PlainTable& table, const std::string& key);

}  // namespace bench
