// The plainest design, as the benchmarks judge the library against it:
// one mutex, one ordered map, a thread per path that polls statvfs once a
// second, and a flag that stops them. It borrows none of the library's code.
#pragma once

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sharegauge.h"

namespace bench {

using namespace std::chrono_literals;

// The plainest design, as written: its whole state and its three calls.
struct PlainDesign {
  std::map<std::string, double> table;
  std::mutex mutex;
  std::atomic<bool> keepPolling{true};
  std::atomic<int> live{0};
};

inline void PlainPoll(PlainDesign& plain, std::string path) {
  while (plain.keepPolling.load()) {
    struct statvfs volume;
    const double reading = statvfs(path.c_str(), &volume) == 0
                               ? static_cast<double>(volume.f_bfree) * static_cast<double>(volume.f_frsize) /
                                     SHAREGAUGE_BYTES_PER_GIB
                               : std::nan("");
    {
      std::lock_guard lock(plain.mutex);
      plain.table[path] = reading;
    }
    std::this_thread::sleep_for(1s);
  }
  --plain.live;
}

inline void PlainAdd(PlainDesign& plain, const std::string& path) {
  plain.keepPolling.store(true);
  {
    std::lock_guard lock(plain.mutex);
    plain.table[path] = std::nan("");
  }
  ++plain.live;
  std::thread(PlainPoll, std::ref(plain), path).detach();
}

inline bool PlainReads(PlainDesign& plain, const std::string& path) {
  std::lock_guard lock(plain.mutex);
  const auto found = plain.table.find(path);
  return found != plain.table.end() && !std::isnan(found->second);
}

inline void PlainCleanup(PlainDesign& plain) {
  plain.keepPolling.store(false);
  std::lock_guard lock(plain.mutex);
  plain.table.clear();
}

}  // namespace bench
