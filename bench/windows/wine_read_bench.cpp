// Reads under Wine: Sharegauge.dll's CheckNetworkDrive beside the floor built
// as a DLL, from 1, 8 and 15 reader threads on 10 registered paths, and one
// thread's read in a tight loop. Latencies come from the time-stamp counter,
// timed against QueryPerformanceCounter, whose 100 ns steps under Wine are
// coarser than a read. Prints one JSON object per figure.
//
// usage: sharegauge_wine_read_bench DLL_FOLDER [--smoke]
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sharegauge_loader.h"

namespace {

using FloorMake = void* (*)(const char* const*, int);
using FloorCheck = int (*)(const void*, const char*, double*);

// Spins until a fifth of a second has passed on the performance counter, then divides the
// time-stamp ticks by that span in nanoseconds. At a frequency of 10,000,000 the loop ends after
// 2,000,000 steps, so one 100 ns step more or less shifts the result by under a millionth.
double TicksPerNanosecond() {
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const unsigned long long first = __rdtsc();
  do QueryPerformanceCounter(&now);
  while (now.QuadPart - start.QuadPart < frequency.QuadPart / 5);
  const double nanoseconds = 1e9 * static_cast<double>(now.QuadPart - start.QuadPart) / frequency.QuadPart;
  return static_cast<double>(__rdtsc() - first) / nanoseconds;
}

constexpr int Buckets = 100000;  // 10 ns each, up to 1 ms; the last holds the rest

// In nanoseconds, each the upper edge of a 10 ns bucket.
struct Percentiles {
  double p50, p99, p999;
};

// Every reader counts into a histogram of its own, so timing needs no lock and no shared counter;
// the counts are summed only after the joins. `read` is called by all readers at once and must
// allow that.
template <typename Read>
Percentiles Contended(int readers, int milliseconds, const std::vector<std::string>& paths, double ticksPerNs,
                      Read read) {
  std::vector<std::vector<long long>> histograms(readers, std::vector<long long>(Buckets));
  // Readers spin on `go` until all threads exist, so that none is timed while the others are still
  // being created.
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      auto& histogram = histograms[r];
      // `r` is captured by value because the loop goes on changing it; the seed differs per
      // reader, so readers do not walk the paths in step.
      unsigned next = 2654435761u * (r + 1);
      while (!go) std::this_thread::yield();
      double reading;
      while (!stop) {
        next = next * 1664525u + 1013904223u;
        // Multiplier and increment are both odd, so the lowest bit of `next` flips at every step:
        // taken directly modulo 10 it would alternate even and odd paths. The upper half avoids
        // that.
        const char* path = paths[(next >> 16) % paths.size()].c_str();
        const unsigned long long start = __rdtsc();
        read(path, &reading);
        const double ns = static_cast<double>(__rdtsc() - start) / ticksPerNs;
        // A read of 47 ns counts in bucket 4; one of 2 ms is clamped to bucket 99999.
        ++histogram[std::min(Buckets - 1, static_cast<int>(ns / 10))];
      }
    });
  }
  go = true;
  Sleep(milliseconds);
  stop = true;
  for (auto& thread : threads) thread.join();
  std::vector<long long> total(Buckets);
  long long count = 0;
  for (const auto& histogram : histograms)
    for (int b = 0; b < Buckets; ++b) total[b] += histogram[b], count += histogram[b];
  // Walks up the buckets until the running count reaches the share `q`. With 200 reads and q = 0.5
  // the target is 100; if bucket 4 reaches it, the answer is 50 ns.
  const auto at = [&](double q) {
    long long seen = 0;
    for (int b = 0; b < Buckets; ++b)
      if ((seen += total[b]) >= static_cast<long long>(q * count)) return (b + 1) * 10.0;
    return Buckets * 10.0;
  };
  return {at(0.5), at(0.99), at(0.999)};
}

// Reads the clock only around the whole loop, so its cost is spread over two million reads,
// whereas each sample in Contended includes it. The figure is a mean and includes picking the
// path.
template <typename Read>
double OneRead(const std::vector<std::string>& paths, double ticksPerNs, Read read) {
  double reading;
  const int rounds = 2000000;
  const unsigned long long start = __rdtsc();
  for (int i = 0; i < rounds; ++i) read(paths[i % paths.size()].c_str(), &reading);
  return static_cast<double>(__rdtsc() - start) / ticksPerNs / rounds;
}

// `name` goes into the JSON unescaped, so it must hold no quotes or backslashes. A zero floor
// gives ratio 0, as an infinity would not be valid JSON.
void Report(const std::string& name, double value, double floor) {
  std::printf(
      "{\"group\":\"wine\",\"name\":\"%s\",\"value\":%.4g,\"unit\":\"ns\",\"reference\":\"the floor built as "
      "a DLL\","
      "\"reference_value\":%.4g,\"ratio\":%.4g}\n",
      name.c_str(), value, floor, floor != 0 ? value / floor : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string folder = argv[1];
  const bool smoke = argc > 2 && std::strcmp(argv[2], "--smoke") == 0;
  SharegaugeLibrary library;
  if (const std::string error = LoadSharegauge(folder + "\\Sharegauge.dll", library); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  void* floorLibrary = sharegauge_loader::Open(folder + "\\sharegauge_read_floor.dll");
  if (floorLibrary == nullptr) {
    std::fprintf(stderr, "cannot load sharegauge_read_floor.dll from %s\n", folder.c_str());
    return 2;
  }
  auto floorMake = reinterpret_cast<FloorMake>(sharegauge_loader::Symbol(floorLibrary, "FloorMake"));
  auto floorCheck = reinterpret_cast<FloorCheck>(sharegauge_loader::Symbol(floorLibrary, "FloorCheck"));
  const auto add = library.add;
  const auto check = library.check;
  std::vector<std::string> paths;
  std::vector<const char*> keys;
  for (int i = 0; i < 10; ++i)
    paths.push_back("\\\\fileserver" + std::to_string(i % 3) + "\\projects-" + std::to_string(i) + "\\");
  // `keys` points into the strings of `paths`, so it is filled only once `paths` has stopped
  // growing.
  for (const auto& path : paths) {
    add(path.c_str());
    keys.push_back(path.c_str());
  }
  const void* floor = floorMake(keys.data(), static_cast<int>(keys.size()));
  // Both wrappers drop the return value and share one signature, so the same timing code runs
  // either side.
  const auto ours = [check](const char* path, double* reading) { check(path, reading); };
  const auto floors = [floorCheck, floor](const char* path, double* reading) {
    floorCheck(floor, path, reading);
  };
  const double ticksPerNs = TicksPerNanosecond();
  const int window = smoke ? 20 : 2000;
  Report("one read, 10 paths", OneRead(paths, ticksPerNs, ours), OneRead(paths, ticksPerNs, floors));
  for (int readers : {1, 8, 15}) {
    const Percentiles l = Contended(readers, window, paths, ticksPerNs, ours);
    const Percentiles f = Contended(readers, window, paths, ticksPerNs, floors);
    const std::string tail = ", " + std::to_string(readers) + " readers, 10 polled paths";
    Report("read p50" + tail, l.p50, f.p50);
    Report("read p99" + tail, l.p99, f.p99);
    Report("read p99.9" + tail, l.p999, f.p999);
  }
  library.cleanup();
  return 0;
}
