// What a FUSE path's poll costs on Linux, where its query runs in the
// helper process: the library with its real Linux layer on folders of the
// FUSE test volume, beside the same library with its helper switched off
// (the query in the poller, as on every other volume) and beside the
// plainest design (one std::thread per path that calls statvfs, stores
// under a mutex and sleeps a plain second). CPU is the host's and the
// helper's together, over a window, per path and second; memory is the
// host's resident growth per path, and the helper's proportional share of
// resident memory,
// which one helper spends for every FUSE path of the process. Each design
// runs in a child process of its own. Prints one JSON object per figure.
//
// usage: sharegauge_bench_fuse [--smoke] [COUNT...]   (default 10 100)
#include <sys/statvfs.h>
#include <time.h>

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
#include <vector>

#include "measure.h"
#include "plain_design.h"
#include "query_helper.h"
#include "sharegauge.h"
#include "test_volume.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::PlainAdd;
using bench::PlainDesign;
using bench::PlainReads;
using bench::Seconds;

using Settings = bench::RunSettings;

// The child of `parent` whose name is `name` (as the kernel cuts it), or 0.
pid_t ChildNamed(const std::string& parent, const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + parent + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string named;
      std::getline(comm, named);
      if (named == name.substr(0, 15)) return child;
    }
  }
  return 0;
}

// The helper's process, once it runs; the FUSE daemon, the parent's child.
pid_t HelperPid() { return ChildNamed("self", sharegauge::QueryHelperName); }
pid_t DaemonPid() { return ChildNamed(std::to_string(getppid()), "sharegauge_test_volume"); }

double HelperCpuSeconds(pid_t helper) {
  clockid_t clock;
  timespec now{};
  if (helper == 0 || clock_getcpuclockid(helper, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Its proportional share of resident memory: pages that it shares with
// other processes (the C and C++ libraries, which the host maps too) count
// by their share.
double HelperResidentBytes(pid_t helper) {
  std::ifstream rollup("/proc/" + std::to_string(helper) + "/smaps_rollup");
  for (std::string field; helper != 0 && rollup >> field;) {
    if (field == "Pss:") {
      double kib = 0;
      rollup >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// {host resident bytes per path, CPU us per path and second (the host's and
// its helper's), the helper's resident bytes, CPU us per path and second
// with the FUSE daemon's}; empty if the paths never all read.
template <typename Add, typename Reads>
std::vector<double> Cost(const std::vector<std::string>& paths, const Settings& settings, Add add,
                         Reads reads) {
  const double count = static_cast<double>(paths.size());
  const double resident = bench::ResidentBytes();
  for (const auto& path : paths) add(path);
  if (!bench::UntilEveryPathReads(paths, reads, Clock::now() + 60s)) return {};
  std::this_thread::sleep_for(2s);  // every poller past its first store
  const double perPath = (bench::ResidentBytes() - resident) / count;
  const pid_t helper = HelperPid(), daemon = DaemonPid();
  const double cpu = bench::CpuSeconds() + HelperCpuSeconds(helper), daemonCpu = HelperCpuSeconds(daemon);
  const auto windowStart = Clock::now();
  std::this_thread::sleep_for(settings.cpuWindow);
  const double window = Seconds(Clock::now() - windowStart);
  const double cpuPerPathSecond =
      (bench::CpuSeconds() + HelperCpuSeconds(helper) - cpu) / count / window * 1e6;
  const double daemonPerPathSecond = (HelperCpuSeconds(daemon) - daemonCpu) / count / window * 1e6;
  return {perPath, cpuPerPathSecond, HelperResidentBytes(helper), cpuPerPathSecond + daemonPerPathSecond};
}

bool LibraryReads(const std::string& path) {
  double reading = 0;
  return CheckNetworkDrive(path.c_str(), &reading) == 1 && !std::isnan(reading);
}

std::vector<double> Library(const std::vector<std::string>& paths, const Settings& settings, bool helper) {
  if (!helper) sharegauge::QueryHelperProgramForTests = "/nonexistent/sharegauge-query";
  return Cost(
      paths, settings, [](const std::string& path) { AddNetworkDrive(path.c_str()); }, LibraryReads);
}

std::vector<double> Plain(const std::vector<std::string>& paths, const Settings& settings) {
  auto* design = new PlainDesign;  // outlives its detached threads on purpose
  return Cost(
      paths, settings, [design](const std::string& path) { PlainAdd(*design, path); },
      [design](const std::string& path) { return PlainReads(*design, path); });
}

void Fuse(const Settings& settings, TestVolume& volume) {
  for (int count : settings.counts) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      const std::string name = "p" + std::to_string(i);
      volume.Free(name, std::uint64_t{1} << 30);
      paths.push_back(volume.root() + "/" + name);
    }
    std::vector<std::vector<double>> through, inPoller, plain;
    for (int r = 0; r < settings.repetitions; ++r) {
      through.push_back(bench::InChild([&] { return Library(paths, settings, true); }));
      inPoller.push_back(bench::InChild([&] { return Library(paths, settings, false); }));
      plain.push_back(bench::InChild([&] { return Plain(paths, settings); }));
    }
    const auto t = bench::MedianOfColumns(through), i = bench::MedianOfColumns(inPoller),
               p = bench::MedianOfColumns(plain);
    const std::string paths_ = std::to_string(count) + " FUSE paths";
    if (t.size() < 4 || i.size() < 4 || p.size() < 4) {
      std::fprintf(stderr, "fuse: %s: a run did not read every path within its deadline\n", paths_.c_str());
      continue;
    }
    const std::string today = "the query in the poller (the helper switched off)";
    bench::Report("fuse", "CPU per path and second, through the helper, " + paths_, t[1], "us", today, i[1]);
    bench::Report("fuse", "CPU per path and second, through the helper, " + paths_, t[1], "us",
                  "plain thread per path, statvfs", p[1]);
    bench::Report("fuse", "CPU per path and second with the FUSE daemon's, through the helper, " + paths_,
                  t[3], "us", today, i[3]);
    bench::Report("fuse", "host's resident memory per path, through the helper, " + paths_, t[0], "bytes",
                  today, i[0]);
    bench::Report("fuse", "resident memory per path with the helper's share, " + paths_, t[0] + t[2] / count,
                  "bytes", today, i[0]);
    bench::Report("fuse", "the helper process's resident memory, " + paths_, t[2], "bytes",
                  "the host's growth for all the paths, in the poller", i[0] * count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = bench::SettingsFrom(argc, argv, {{10, 100}}, 4, 300ms);
  try {
    TestVolume volume;
    Fuse(settings, volume);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuse: no FUSE test volume: %s\n", error.what());
    return 0;
  }
  return 0;
}
