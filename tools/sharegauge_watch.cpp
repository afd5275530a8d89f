// sharegauge-watch: follows the free space of network volumes, using the
// library exactly as a monitoring host does (loaded at run time, the three
// functions looked up by name). It shows a table on a terminal, JSON lines
// with --json, writes a Prometheus textfile with --textfile, and with
// --check judges such a file as a Nagios plugin.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nagios_check.h"
#include "sharegauge_loader.h"
#include "watch_formats.h"
#include "watch_os.h"
#include "watched_drive.h"

namespace {

using watch::Clock;

constexpr const char* Usage =
    "usage: sharegauge-watch [--library FILE] [--json] [--textfile FILE] [--count N] [--interval SECONDS]\n"
    "                        [PATH...]\n"
    "       sharegauge-watch --check FILE [--warning GIB] [--critical GIB] [--max-age SECONDS] [PATH...]\n"
    "       sharegauge-watch service install --textfile FILE [PATH...] | service uninstall   (Windows)\n"
    "Follows the free space of each PATH (default: every network volume), probing each once a refresh.\n"
    "  --library FILE      the Sharegauge library to load (default: the one beside this program)\n"
    "  --json              one JSON object per refresh; a missing reading is null\n"
    "  --textfile FILE     write FILE on every refresh in the Prometheus text format, for the textfile\n"
    "                      collectors of node_exporter and windows_exporter; with no terminal and no\n"
    "                      --json nothing is printed, and it runs until SIGINT or SIGTERM\n"
    "  --count N           stop after N refreshes\n"
    "  --interval SECONDS  time between refreshes (default 1); the library polls once a second\n"
    "  --check FILE        judge a textfile as a Nagios/Icinga plugin, exit 0 OK, 1 WARNING, 2 CRITICAL,\n"
    "                      3 UNKNOWN; PATHs to judge (default: all in FILE)\n"
    "  --warning GIB       with --check: free space at or below this is WARNING\n"
    "  --critical GIB      with --check: free space at or below this is CRITICAL\n"
    "  --max-age SECONDS   with --check: an older reading, or a path not up, is CRITICAL (default 120)\n"
    "  service install     register the Windows service sharegauge-watch, started automatically, that\n"
    "                      writes the textfile for these paths (give UNC paths: a service does not see\n"
    "                      the drive letters a user mapped); needs administrator rights\n"
    "  service uninstall   stop and remove it\n";

struct Options {
  std::string library;
  bool json = false;
  std::string textfile;
  long count = -1;  // refreshes until exit; -1 for until stopped
  double interval = 1.0;
  std::vector<std::string> paths;
  bool check = false;
  watch::CheckOptions checkOptions;
};

// Beside this program (a build tree, or Windows' bin folder), else where an
// install puts libraries relative to this program.
std::string DefaultLibrary() {
  const std::string beside = watch::ExecutableFolder() + watch::LibraryFileName;
  const std::string installed =
      watch::ExecutableFolder() + SHAREGAUGE_LIBDIR_FROM_BINDIR + "/" + watch::LibraryFileName;
  std::error_code error;
  return !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error) ? installed
                                                                                              : beside;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "sharegauge-watch: %s\n", message.c_str());
  std::exit(2);
}

bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bool checkOnlyOption = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value (see --help)");
      return argv[++i];
    };
    const auto gib = [&](std::optional<double>& into) {
      double number = 0;
      if (!ParseNumber(value(), number) || number < 0)
        Fail(arg + " takes GiB of at least 0, not '" + std::string(argv[i]) + "'");
      into = number;
      checkOnlyOption = true;
    };
    double number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (arg == "--library") {
      options.library = value();
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--textfile") {
      options.textfile = value();
    } else if (arg == "--count") {
      if (!ParseNumber(value(), number) || number < 1 || number != std::floor(number) || number > 1e9)
        Fail("--count takes a whole number of at least 1, not '" + std::string(argv[i]) + "'");
      options.count = static_cast<long>(number);
    } else if (arg == "--interval") {
      if (!ParseNumber(value(), number) || number < 0.05 || number > 86400)
        Fail("--interval takes seconds from 0.05 to 86400, not '" + std::string(argv[i]) + "'");
      options.interval = number;
    } else if (arg == "--check") {
      options.check = true;
      options.checkOptions.textfile = value();
    } else if (arg == "--warning") {
      gib(options.checkOptions.warningGiB);
    } else if (arg == "--critical") {
      gib(options.checkOptions.criticalGiB);
    } else if (arg == "--max-age") {
      if (!ParseNumber(value(), number) || number <= 0)
        Fail("--max-age takes seconds above 0, not '" + std::string(argv[i]) + "'");
      options.checkOptions.maxAgeSeconds = number;
      checkOnlyOption = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      Fail("unknown option " + arg + " (see --help)");
    } else {
      options.paths.push_back(arg);
    }
  }
  if (checkOnlyOption && !options.check) Fail("--warning, --critical and --max-age go with --check");
  if (options.check && (options.json || !options.textfile.empty()))
    Fail("--check reads a textfile; it takes neither --json nor --textfile");
  options.checkOptions.paths = options.paths;
  if (options.library.empty()) options.library = DefaultLibrary();
  return options;
}

std::vector<std::string> PathsToWatch(const Options& options) {
  if (!options.paths.empty()) return options.paths;
  std::vector<std::string> paths = watch::NetworkVolumes();
  if (paths.empty()) {
    paths.push_back(watch::RootVolume());
    std::fprintf(stderr, "sharegauge-watch: no network volume found; watching %s instead\n",
                 paths[0].c_str());
  }
  return paths;
}

// What one refresh prints: the table (moved back over on a terminal, its
// header only once on a pipe), a JSON line, or nothing.
std::string Display(const Options& options, bool terminal, long refresh,
                    const std::vector<watch::WatchedDrive>& drives, Clock::time_point now) {
  if (options.json) return watch::JsonRefresh(drives, now, watch::UtcTimestamp());
  if (!terminal && !options.textfile.empty()) return "";
  std::string out;
  if (terminal && refresh > 0) out = "\x1b[" + std::to_string(drives.size() + 1) + "F\x1b[J";
  if (terminal || refresh == 0) out += watch::TableHeader(drives);
  return out + watch::TableRows(drives, now);
}

// Follows the paths until `stopRequested` or the count of refreshes; the exit status.
int Watch(const Options& options, std::atomic<bool>& stopRequested) {
  SharegaugeLibrary library;
  if (const std::string error = LoadSharegauge(options.library, library); !error.empty()) {
    std::fprintf(stderr, "sharegauge-watch: %s\n", error.c_str());
    return 2;
  }
  const bool terminal = !options.json && watch::StdoutIsTerminal();
  if (terminal) watch::EnableTerminalEscapes();

  auto drives = watch::StartWatching(library, PathsToWatch(options), Clock::now());
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
  auto next = Clock::now() + period;
  // The first refresh waits, for at most one interval, for the first probes
  // to answer, so that it shows readings rather than a table of "not yet".
  while (!stopRequested && Clock::now() < next && !watch::AllAnswered(library, drives))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  next = Clock::now();
  int status = 0;
  for (long refresh = 0; !stopRequested && refresh != options.count; ++refresh) {
    const auto now = Clock::now();
    watch::Refresh(library, drives, now);
    std::fputs(Display(options, terminal, refresh, drives, now).c_str(), stdout);
    std::fflush(stdout);
    if (!options.textfile.empty()) {
      const std::string error = watch::ReplaceFile(options.textfile, watch::PrometheusText(drives, now));
      if (!error.empty()) {
        std::fprintf(stderr, "sharegauge-watch: cannot write %s: %s\n", options.textfile.c_str(),
                     error.c_str());
        status = 2;
        break;
      }
    }
    if (refresh + 1 == options.count) break;
    // A late refresh (the machine stalled) draws once, not a burst of the missed ones.
    next += period;
    if (next <= now) next = now + period;
    // Short naps so that Ctrl-C is seen at once.
    while (!stopRequested && Clock::now() < next)
      std::this_thread::sleep_for(
          std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
  }
  library.cleanup();
  watch::CloseStandardStreams();
  return status;
}

}  // namespace

// "service install|uninstall|run ...": the rest are the watcher's options.
int Service(int argc, char** argv) {
  const std::string action = argc > 2 ? argv[2] : "";
  std::string error;
  int status = 0;
  if (action == "install" || action == "run") {
    // argv[2] stands in for the program name: the options follow it.
    Options options = ParseOptions(argc - 2, argv + 2);
    if (options.textfile.empty() || options.check || options.json || options.count != -1)
      Fail("service " + action + " takes --textfile FILE, and paths; not --check, --json or --count");
    if (action == "install") {
      // The service starts in the system folder: the file's path must not depend on that.
      std::error_code ignored;
      std::vector<std::string> arguments = {"--textfile",
                                            std::filesystem::absolute(options.textfile, ignored).string()};
      if (options.library != DefaultLibrary())
        arguments.insert(arguments.end(),
                         {"--library", std::filesystem::absolute(options.library, ignored).string()});
      if (options.interval != 1.0)
        arguments.insert(arguments.end(), {"--interval", std::to_string(options.interval)});
      arguments.push_back("--");
      arguments.insert(arguments.end(), options.paths.begin(), options.paths.end());
      error = watch::InstallService(arguments);
      if (error.empty())
        std::printf("installed the service %s; start it with: net start %s\n", watch::ServiceName,
                    watch::ServiceName);
    } else {
      status = watch::RunService(
          [&](std::atomic<bool>& stopRequested) { return Watch(options, stopRequested); }, error);
    }
  } else if (action == "uninstall" && argc == 3) {
    error = watch::UninstallService();
    if (error.empty()) std::printf("removed the service %s\n", watch::ServiceName);
  } else {
    Fail("service takes install --textfile FILE [PATH...], or uninstall (see --help)");
  }
  if (!error.empty()) Fail(error);
  return status;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "service") return Service(argc, argv);
  const Options options = ParseOptions(argc, argv);
  if (options.check) {
    const watch::CheckResult result = watch::RunCheck(options.checkOptions);
    std::printf("%s\n", result.line.c_str());
    return result.status;
  }
  std::atomic<bool> stopRequested{false};
  watch::HandleStopSignals(stopRequested);
  return Watch(options, stopRequested);
}
