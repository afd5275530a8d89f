// What the benchmarks share: clocks, the process's CPU, memory and threads,
// a measurement run in a child process of its own, medians, and the one JSON
// line per figure that report.py reads.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_threads.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// How a benchmark of polled paths runs: the counts of paths, how long their
// CPU is counted, and how many runs give each median.
struct RunSettings {
  std::vector<int> counts;
  std::chrono::milliseconds cpuWindow{10000};
  int repetitions = 3;
};

// `settings` as the command line changes them: --smoke for one short run of
// `smokeCount` paths over `smokeWindow`, --runs=N for N runs of each, else
// the counts of paths given.
inline RunSettings SettingsFrom(int argc, char** argv, RunSettings settings, int smokeCount,
                                std::chrono::milliseconds smokeWindow) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      settings.repetitions = std::max(1, std::atoi(argv[i] + 7));
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      settings.counts = {smokeCount};
      settings.cpuWindow = smokeWindow;
      settings.repetitions = 1;
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (!counts.empty()) settings.counts = counts;
  return settings;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process, every thread and the kernel's work for it.
inline double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Runs `measure` in a child process, so that none inherits another's threads
// or heap, and returns the numbers it produced.
inline std::vector<double> InChild(const std::function<std::vector<double>()>& measure) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const std::vector<double> values = measure();
    const ssize_t size = static_cast<ssize_t>(values.size() * sizeof(double));
    if (write(channel[1], values.data(), static_cast<std::size_t>(size)) != size) _exit(1);
    _exit(0);  // pollers may still be sleeping: do not run exit handlers
  }
  close(channel[1]);
  std::vector<double> values;
  double value;
  while (read(channel[0], &value, sizeof value) == sizeof value) values.push_back(value);
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return values;
}

// Whether every one of `paths` reads (`reads(path)`) before `deadline`,
// looked at every millisecond.
template <typename Reads>
bool UntilEveryPathReads(const std::vector<std::string>& paths, const Reads& reads,
                         Clock::time_point deadline) {
  for (const auto& path : paths) {
    while (!reads(path)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline std::vector<double> MedianOfColumns(const std::vector<std::vector<double>>& runs) {
  std::vector<double> medians;
  for (std::size_t column = 0; !runs.empty() && column < runs[0].size(); ++column) {
    std::vector<double> values;
    for (const auto& run : runs)
      if (column < run.size()) values.push_back(run[column]);
    medians.push_back(Median(values));
  }
  return medians;
}

// The largest value of each column over the runs: the worst round.
inline std::vector<double> MaxOfColumns(const std::vector<std::vector<double>>& runs) {
  std::vector<double> worst;
  for (std::size_t column = 0; !runs.empty() && column < runs[0].size(); ++column) {
    double largest = 0;
    for (const auto& run : runs)
      if (column < run.size()) largest = std::max(largest, run[column]);
    worst.push_back(largest);
  }
  return worst;
}

// One figure's JSON line; `runs` and `referenceRuns`, where given, are every
// run's value of each side, which the line then lists beside the figure.
inline void Report(const std::string& group, const std::string& name, double value, const std::string& unit,
                   const std::string& reference, double referenceValue, const std::vector<double>& runs = {},
                   const std::vector<double>& referenceRuns = {}) {
  const auto list = [](const std::vector<double>& values) {
    std::string text;
    for (double each : values) {
      char number[32];
      std::snprintf(number, sizeof number, "%s%.6g", text.empty() ? "" : ",", each);
      text += number;
    }
    return "[" + text + "]";
  };
  const std::string each =
      runs.empty() ? "" : ",\"runs\":" + list(runs) + ",\"reference_runs\":" + list(referenceRuns);
  std::printf(
      "{\"group\":\"%s\",\"name\":\"%s\",\"value\":%.6g,\"unit\":\"%s\",\"reference\":\"%s\","
      "\"reference_value\":%.6g,\"ratio\":%.4g%s}\n",
      group.c_str(), name.c_str(), value, unit.c_str(), reference.c_str(), referenceValue,
      referenceValue != 0 ? value / referenceValue : 0.0, each.c_str());
}

// Seconds from `since` until the process is down to `threads` threads again:
// until the kernel has ended every thread that returned.
inline double UntilThreadsAre(int threads, Clock::time_point since) {
  while (ProcessThreads() > threads) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return Seconds(Clock::now() - since);
}

}  // namespace bench
