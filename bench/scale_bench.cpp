// The library at 10,000 to 100,000 real folders, beside the plainest design
// measured in the same run: one mutex over an ordered map, one detached
// std::thread per path that calls statvfs, stores under the mutex, sleeps a
// plain second and tests an atomic flag, and a clean-up that lowers the flag
// and clears the map. Both query the same folders on the local disk, so what
// differs is the design. Each size and design runs in a child process of its
// own. Prints one JSON object per figure. Beside the library alone, where
// the build has it: sharegauge-watch writing its textfile at its defaults
// on the same folders, at up to 10,000 (its paths go on its command line).
//
// usage: sharegauge_bench_scale [--smoke] [--runs=N] [COUNT...]   (default 10000 30000 100000, 3 runs)
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure.h"
#include "plain_design.h"
#include "sharegauge.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Seconds;

using Settings = bench::RunSettings;
using bench::PlainAdd;
using bench::PlainCleanup;
using bench::PlainDesign;
using bench::PlainReads;

bool LibraryReads(const std::string& path) {
  double reading = 0;
  return CheckNetworkDrive(path.c_str(), &reading) == 1 && !std::isnan(reading);
}

// `count` folders of the local disk, made once for every run.
std::vector<std::string> Folders(const std::string& root, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/folder-%06d", i);
    paths.push_back(root + path);
    mkdir(paths.back().c_str(), 0755);
  }
  return paths;
}

// {adds s, resident bytes per path, CPU us per path and second, clean-up call s,
//  until every poller thread is gone s}; empty if the paths never all read.
template <typename Add, typename Reads, typename Cleanup>
std::vector<double> Cost(const std::vector<std::string>& paths, const Settings& settings, Add add,
                         Reads reads, Cleanup cleanup) {
  const double count = static_cast<double>(paths.size());
  const int threads = ProcessThreads();
  const double resident = bench::ResidentBytes();
  const auto start = Clock::now();
  for (const auto& path : paths) add(path);
  const double adds = Seconds(Clock::now() - start);
  if (!bench::UntilEveryPathReads(paths, reads, Clock::now() + 300s)) return {};
  std::this_thread::sleep_for(2s);  // every poller past its first store
  const double perPath = (bench::ResidentBytes() - resident) / count;
  const double cpu = bench::CpuSeconds();
  const auto windowStart = Clock::now();
  std::this_thread::sleep_for(settings.cpuWindow);
  const double window = Seconds(Clock::now() - windowStart);
  const double cpuPerPathSecond = (bench::CpuSeconds() - cpu) / count / window * 1e6;
  const auto stop = Clock::now();
  cleanup();
  const double call = Seconds(Clock::now() - stop);
  return {adds, perPath, cpuPerPathSecond, call, bench::UntilThreadsAre(threads, stop)};
}

#if defined(SHAREGAUGE_WATCH_PROGRAM)
// The user and system CPU seconds of process `pid`, and its resident bytes.
std::pair<double, double> CpuAndResident(pid_t pid) {
  long utime = 0, stime = 0, pages = 0, resident = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  std::getline(stat, field, ')');  // the command, which may hold spaces
  for (int i = 3; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  statm >> pages >> resident;
  return {static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)),
          static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))};
}

// How many paths the textfile says are up.
int UpInTextfile(const std::string& file) {
  std::ifstream text(file);
  int up = 0;
  for (std::string line; std::getline(text, line);)
    if (line.rfind("sharegauge_up{", 0) == 0 && line.size() > 2 &&
        line.compare(line.size() - 2, 2, " 1") == 0)
      ++up;
  return up;
}

// sharegauge-watch --textfile on `paths` at its defaults: {resident bytes, CPU
// us per path and second}, as Cost measures the library's once every path is
// up; empty if they never all were.
std::vector<double> WatcherCost(const std::vector<std::string>& paths, const Settings& settings,
                                const std::string& folder) {
  const std::string textfile = folder + "/watcher.prom";
  std::vector<std::string> arguments{SHAREGAUGE_WATCH_PROGRAM, "--textfile", textfile};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t watcher = fork();
  if (watcher == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::vector<double> figures;
  const auto deadline = Clock::now() + 300s;
  while (UpInTextfile(textfile) < static_cast<int>(paths.size()) && Clock::now() < deadline) {
    if (waitpid(watcher, nullptr, WNOHANG) == watcher) return figures;  // it could not start, or failed
    std::this_thread::sleep_for(500ms);
  }
  if (Clock::now() < deadline) {
    std::this_thread::sleep_for(2s);  // as Cost waits
    const auto [cpu, resident] = CpuAndResident(watcher);
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(settings.cpuWindow);
    const double window = Seconds(Clock::now() - windowStart);
    figures = {resident,
               (CpuAndResident(watcher).first - cpu) / static_cast<double>(paths.size()) / window * 1e6};
  }
  kill(watcher, SIGINT);
  waitpid(watcher, nullptr, 0);
  return figures;
}

// One run of the watcher at `some` folders: {resident bytes per path beyond
// what a watcher of one path takes, CPU us per path and second}; empty if
// either never reported every path up.
std::vector<double> WatcherRun(const std::vector<std::string>& some, const Settings& settings,
                               const std::string& root) {
  const auto one = WatcherCost({some.front()}, settings, root), all = WatcherCost(some, settings, root);
  if (one.empty() || all.empty()) return {};
  return {(all[0] - one[0]) / static_cast<double>(some.size() - 1), all[1]};
}
#endif

// What the kernel must allow for `count` threads: a pid each, two maps each
// (the stack and its guard), and a thread each within threads-max.
std::string KernelLimitFor(int count) {
  const auto value = [](const char* file) {
    long number = 0;
    if (FILE* in = std::fopen(file, "r")) {
      if (std::fscanf(in, "%ld", &number) != 1) number = 0;
      std::fclose(in);
    }
    return number;
  };
  if (value("/proc/sys/kernel/pid_max") < count + 2000) return "kernel.pid_max";
  if (value("/proc/sys/kernel/threads-max") < count + 2000) return "kernel.threads-max";
  if (value("/proc/sys/vm/max_map_count") < 2L * count + 10000) return "vm.max_map_count";
  return "";
}

void Scale(const Settings& settings) {
  const std::string root =
      std::filesystem::temp_directory_path() / ("sharegauge-scale-" + std::to_string(getpid()));
  std::filesystem::create_directory(root);
  int largest = 0;
  for (int count : settings.counts) largest = std::max(largest, count);
  const std::vector<std::string> all = Folders(root, largest);
  for (int count : settings.counts) {
    const std::string paths = std::to_string(count) + " folders";
    if (const std::string limit = KernelLimitFor(count); !limit.empty()) {
      std::fprintf(stderr, "scale: %s skipped: %s is too low for as many threads\n", paths.c_str(),
                   limit.c_str());
      continue;
    }
    const std::vector<std::string> some(all.begin(), all.begin() + count);
    std::vector<std::vector<double>> library, plain, watcher;
    std::vector<std::vector<double>> besideWatcher;  // the library alone in each round of `watcher`
    for (int r = 0; r < settings.repetitions; ++r) {
      bool watched = false;
#if defined(SHAREGAUGE_WATCH_PROGRAM)
      // In the same rounds as the library alone, so that both see the machine's same spells.
      if (count <= 10000) {
        if (auto run = WatcherRun(some, settings, root); !run.empty()) {
          watcher.push_back(std::move(run));
          watched = true;
        } else {
          std::fprintf(stderr, "scale: the watcher did not report every path up within its deadline\n");
        }
      }
#endif
      library.push_back(bench::InChild([&] {
        return Cost(
            some, settings, [](const std::string& path) { AddNetworkDrive(path.c_str()); }, LibraryReads,
            [] { CleanupAllNetworkDrives(); });
      }));
      if (watched) besideWatcher.push_back(library.back());
      plain.push_back(bench::InChild([&] {
        auto* design = new PlainDesign;  // outlives its detached threads on purpose
        return Cost(
            some, settings, [design](const std::string& path) { PlainAdd(*design, path); },
            [design](const std::string& path) { return PlainReads(*design, path); },
            [design] { PlainCleanup(*design); });
      }));
    }
    const auto l = bench::MedianOfColumns(library), p = bench::MedianOfColumns(plain);
    if (l.size() < 5 || p.size() < 5) {
      std::fprintf(stderr, "scale: %s: a run did not read every path within its deadline\n", paths.c_str());
      continue;
    }
    const std::string reference = "plain design, same folders";
    bench::Report("scale", "adds, " + paths, l[0] * 1e3, "ms", reference, p[0] * 1e3);
    bench::Report("scale", "the clean-up call, " + paths, l[3] * 1e3, "ms", reference, p[3] * 1e3);
    bench::Report("scale", "clean-up until every poller thread is gone, " + paths, l[4] * 1e3, "ms",
                  reference, p[4] * 1e3);
    const auto lw = bench::MaxOfColumns(library), pw = bench::MaxOfColumns(plain);
    const auto each = [](const std::vector<std::vector<double>>& runs) {
      std::vector<double> values;
      for (const auto& run : runs)
        if (run.size() > 4) values.push_back(run[4] * 1e3);
      return values;
    };
    bench::Report("scale",
                  "clean-up until every poller thread is gone, " + paths + ", worst of " +
                      std::to_string(library.size()) + " runs",
                  lw[4] * 1e3, "ms", "plain design's worst run", pw[4] * 1e3, each(library), each(plain));
    bench::Report("scale", "poller CPU per path and second, " + paths, l[2], "us", reference, p[2]);
    bench::Report("scale", "resident memory per path, " + paths, l[1], "bytes", reference, p[1]);
    if (const auto w = bench::MedianOfColumns(watcher); w.size() == 2) {
      const std::string alone = "the library alone, same folders";
      bench::Report("watcher", "the watcher's CPU per path and second, " + paths, w[1], "us", alone, l[2]);
      bench::Report("watcher", "the watcher's resident memory per path, " + paths, w[0], "bytes", alone,
                    l[1]);
      // Each figure's worst round: the one farthest above the library alone in the same round.
      const auto worst = [&](const std::string& figure, std::size_t own, std::size_t its, const char* unit) {
        std::size_t at = watcher.size();
        for (std::size_t r = 0; r < watcher.size(); ++r)
          if (besideWatcher[r].size() >= 5 &&
              (at == watcher.size() ||
               watcher[r][own] / besideWatcher[r][its] > watcher[at][own] / besideWatcher[at][its]))
            at = r;
        if (at < watcher.size())
          bench::Report("watcher",
                        figure + ", " + paths + ", worst of " + std::to_string(watcher.size()) +
                            (watcher.size() == 1 ? " round" : " rounds"),
                        watcher[at][own], unit, "the library alone in that round", besideWatcher[at][its]);
      };
      worst("the watcher's CPU per path and second", 1, 2, "us");
      worst("the watcher's resident memory per path", 0, 1, "bytes");
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = bench::SettingsFrom(argc, argv, {{10000, 30000, 100000}}, 200, 200ms);
  Scale(settings);
  return 0;
}
