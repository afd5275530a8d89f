// sharegauge-watch: follows the free space of network volumes. It links the
// library's core in, registers paths through the three functions as any host
// does, and reads the core's richer view of each path (sizes, when the last
// valid answer came, a query that hangs, why a query fails), which the
// shared library does not export. It shows a table on a terminal, JSON lines
// with --json, writes a Prometheus textfile with --textfile, and with
// --check judges such a file as a Nagios plugin.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nagios_check.h"
#include "sharegauge.h"
#include "watch_formats.h"
#include "watch_os.h"
#include "watch_service.h"
#include "watched_drive.h"

namespace {

using watch::Clock;

// How long writes of the textfile may fail in a row before the watcher gives up.
constexpr auto GiveUpWritingAfter = std::chrono::hours(1);
// A refresh in which no path changed its state or volume rewrites the
// textfile only once the file is this old: at 10,000 paths it is 6 MB, and a
// scrape reads it every 15 s or so. Each reading in it keeps its timestamp.
constexpr auto TextfileRewriteAfter = std::chrono::seconds(5);

// The help text; {PERIOD}, {INTERVAL}, {MAX_AGE} and the like stand for their values, named once elsewhere.
constexpr const char* UsageText =
    "Usage: sharegauge-watch [--json] [--textfile FILE] [--count N] [--interval SECONDS] [PATH...]\n"
    "  or:  sharegauge-watch --check FILE [-w RANGE] [-c RANGE] [--max-age S] [--expect-network]\n"
    "                        [--total-free] [-t S] [-v] [PATH...]\n"
    "  or:  sharegauge-watch service install --textfile FILE [PATH...] | service uninstall   (Windows)\n"
    "  or:  sharegauge-watch reload PID --textfile FILE [OPTION...] [PATH...]   (Linux)\n"
    "Follows the free space of each PATH (default: every network volume); each path once.\n"
    "  --json              one JSON object per refresh; a missing reading is null\n"
    "  --textfile FILE     write FILE in the Prometheus text format, for the textfile collectors of\n"
    "                      node_exporter and windows_exporter: at a refresh that changes a path's state\n"
    "                      or volume, else once it is {REWRITE} s old; with no terminal and no\n"
    "                      --json nothing is printed, and it runs until SIGINT or SIGTERM, which\n"
    "                      remove the file (a reader then sees no stale series)\n"
    "  --count N           stop after N refreshes\n"
    "  --interval SECONDS  time between refreshes (default {INTERVAL}); the library polls every {PERIOD} s\n"
    "  --low-space PERCENT%  on a terminal, a share that leaves its users this much of its used and\n"
    "                      available space or less is a problem too (default {LOW}%)\n"
    "  --check FILE        judge a textfile as a Nagios/Icinga plugin, exit 0 OK, 1 WARNING, 2 CRITICAL,\n"
    "                      3 UNKNOWN (also for a usage error); PATHs to judge (default: all in FILE)\n"
    "  -w, --warning RANGE   with --check: free space outside RANGE is WARNING: what users can write\n"
    "                      (df's Avail), as check_disk judges. MiB, as check_disk reads a bare number\n"
    "                      (20 or 20: means below 20 MiB), or with a unit (512MiB, 20GiB, 2TB), a\n"
    "                      range (10:50, ~:50, @10:20 inside), or a percentage (10%) of the used and\n"
    "                      available space, as df counts it\n"
    "  -u, --units UNIT    with --check: the unit of a bare number: bytes, KiB, MiB (the default), GiB,\n"
    "                      TiB, or kB, MB, GB, TB (binary, as check_disk reads them)\n"
    "  -c, --critical RANGE  with --check: the same for CRITICAL\n"
    "  --max-age SECONDS   with --check: a reading older than this, or a path failing, missing, denied\n"
    "                      or gone, is CRITICAL (default {MAX_AGE}); a slow or hung share with a younger\n"
    "                      reading is not\n"
    "  --expect-network    the paths are meant to be network shares: with --check, one on a local\n"
    "                      filesystem (a share that failed to mount) is CRITICAL; in the textfile,\n"
    "                      sharegauge_filesystem_info's expected label says so, for the\n"
    "                      ShareIsALocalFolder alert\n"
    "                      (paths it finds by itself are network volumes already)\n"
    "  -W, --inode-warning PERCENT%  with --check: free inodes below PERCENT% of them are WARNING\n"
    "  -K, --inode-critical PERCENT% with --check: the same for CRITICAL\n"
    "  --total-free        with --check: judge the volume's total free space, root's reserved blocks\n"
    "                      included, instead\n"
    "  --avail-perfdata    with --check: performance data of what is judged, 'PATH avail'=BYTES;W:;C:\n"
    "                      ('PATH free' with --total-free), instead of check_disk's used bytes,\n"
    "                      'PATH'=USED;SIZE-W;SIZE-C;0;SIZE\n"
    "  -t, --timeout SECONDS  with --check: UNKNOWN if the check itself takes longer (the textfile on\n"
    "                      a hung share; default {TIMEOUT})\n"
    "  -v, --verbose       with --check: a line per path after the status line, with what the file\n"
    "                      says of it\n"
    "  -V, --version       print the version\n"
    "  service install     register the Windows service sharegauge-watch, started automatically, that\n"
    "                      writes the textfile for these paths (give UNC paths: a service does not see\n"
    "                      the drive letters a user mapped); needs administrator rights\n"
    "  service uninstall   stop and remove it\n"
    "  reload PID          hand the watcher PID (which writes --textfile FILE) these options and paths\n"
    "                      and send it SIGHUP; wait until it has taken them (the service's ExecReload)\n"
    "Signals: SIGINT and SIGTERM stop it (exit 0); SIGHUP reloads, where stdout is no terminal: the\n"
    "options that reload left, else the same ones again (a fresh look for network volumes); any other\n"
    "signal that would end it (SIGHUP on a terminal too) stops it, with exit status 128 + the signal.\n"
    "Each stop removes the textfile (SIGKILL and a crash's signals cannot).\n";

struct Options {
  bool json = false;
  std::string textfile;
  long count = -1;  // refreshes until exit; -1 for until stopped
  double interval = 1.0;
  double lowPercent = watch::TableLayout{}.lowPercent;
  std::vector<std::string> paths;
  bool check = false;
  watch::CheckOptions checkOptions;
};

std::string Usage() {
  std::string text = UsageText;
  const auto put = [&text](const std::string& name, const std::string& value) {
    text.replace(text.find(name), name.size(), value);
  };
  put("{PERIOD}", std::to_string(SHAREGAUGE_POLL_PERIOD_SECONDS));
  put("{INTERVAL}", watch::Number(Options{}.interval));
  put("{LOW}", watch::Number(Options{}.lowPercent));
  put("{MAX_AGE}", watch::Number(watch::CheckOptions{}.maxAgeSeconds));
  put("{TIMEOUT}", watch::Number(watch::CheckOptions{}.timeoutSeconds));
  put("{REWRITE}", std::to_string(std::chrono::seconds(TextfileRewriteAfter).count()));
  return text;
}

// A usage error exits 2, or 3 (UNKNOWN) for a Nagios check, whose caller
// would show 2 as CRITICAL.
int UsageStatus = 2;

// While a reload reads its new options, a bad one is refused, not the end of the watcher.
struct UsageError {
  std::string message;
};
bool UsageErrorsThrow = false;

[[noreturn]] void Fail(const std::string& message) {
  if (UsageErrorsThrow) throw UsageError{message};
  std::fprintf(stderr, "sharegauge-watch: %s\n", message.c_str());
  std::exit(UsageStatus);
}

bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// Fails on options that each parse but do not go together.
void FailOnConflicts(const Options& options, bool checkOnlyOption) {
  if (checkOnlyOption && !options.check)
    Fail(
        "--warning, --critical, --units, --inode-warning, --inode-critical, --max-age, --total-free, "
        "--avail-perfdata, --timeout and --verbose go with --check");
  if (!options.check) return;
  if (options.json || !options.textfile.empty())
    Fail("--check reads a textfile; it takes neither --json nor --textfile");
  const auto& check = options.checkOptions;
  if (check.warning && check.critical && watch::WarningBeyondCritical(*check.warning, *check.critical))
    Fail(
        "--warning is below --critical, so it could never warn before the critical; give the warning "
        "the larger figure");
  for (const auto& path : options.paths)
    if (path.empty()) Fail("--check takes no empty path");
}

Options ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check") UsageStatus = 3;
  Options options;
  bool checkOnlyOption = false;
  struct PendingThreshold {
    std::string option, text;
    std::optional<watch::Threshold>* into;
  };
  std::vector<PendingThreshold> thresholds;
  double bareUnitGiB = watch::MiBInGiB;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value (see --help)");
      return argv[++i];
    };
    // Read once every option is: -u may come after the thresholds it sets the unit of.
    const auto threshold = [&](std::optional<watch::Threshold>& into) {
      thresholds.push_back({arg, value(), &into});
      checkOnlyOption = true;
    };
    double number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      std::exit(0);
    } else if (arg == "--version" || arg == "-V") {
      std::printf("sharegauge-watch %s\n", watch::VersionText().c_str());
      std::exit(0);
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
    } else if (arg == "--low-space") {
      std::string text = value();
      if (!text.empty() && text.back() == '%') text.pop_back();
      if (!ParseNumber(text.c_str(), number) || number < 0 || number > 100)
        Fail("--low-space takes a percentage from 0% to 100%, not '" + std::string(argv[i]) + "'");
      options.lowPercent = number;
    } else if (arg == "--check") {
      options.check = true;
      options.checkOptions.textfile = value();
    } else if (arg == "--warning" || arg == "-w") {
      threshold(options.checkOptions.warning);
    } else if (arg == "--critical" || arg == "-c") {
      threshold(options.checkOptions.critical);
    } else if (arg == "--inode-warning" || arg == "-W" || arg == "--inode-critical" || arg == "-K") {
      threshold(arg == "--inode-warning" || arg == "-W" ? options.checkOptions.inodeWarning
                                                        : options.checkOptions.inodeCritical);
    } else if (arg == "--units" || arg == "-u") {
      const std::optional<double> unit = watch::UnitInGiB(value());
      if (!unit)
        Fail(arg +
             " takes bytes, KiB, MiB, GiB, TiB (or kB, MB, GB, TB, binary as check_disk reads them), not '" +
             std::string(argv[i]) + "'");
      bareUnitGiB = *unit;
      checkOnlyOption = true;
    } else if (arg == "--expect-network") {
      options.checkOptions.expectNetwork = true;
    } else if (arg == "--avail-perfdata") {
      options.checkOptions.availPerfdata = true;
      checkOnlyOption = true;
    } else if (arg == "--total-free") {
      options.checkOptions.totalFree = true;
      checkOnlyOption = true;
    } else if (arg == "--timeout" || arg == "-t") {
      if (!ParseNumber(value(), number) || number <= 0 || number > 86400)
        Fail(arg + " takes seconds above 0, up to 86400, not '" + std::string(argv[i]) + "'");
      options.checkOptions.timeoutSeconds = number;
      checkOnlyOption = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.checkOptions.verbose = true;
      checkOnlyOption = true;
    } else if (arg == "--max-age") {
      if (!ParseNumber(value(), number) || number <= 0)
        Fail("--max-age takes seconds above 0, not '" + std::string(argv[i]) + "'");
      options.checkOptions.maxAgeSeconds = number;
      checkOnlyOption = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      Fail("unknown option " + arg + " (see --help; a path that begins with - goes after --)");
    } else {
      options.paths.push_back(arg);
    }
  }
  for (const PendingThreshold& each : thresholds) {
    watch::Threshold parsed;
    if (!watch::ParseThreshold(each.text, parsed, bareUnitGiB))
      Fail(
          each.option +
          " takes MiB (a bare number, as check_disk reads it; -u names another unit), a range such as 20: or "
          "10:50, or a percentage such as 10%, not '" +
          each.text + "'; a number may name its unit: KiB, MiB, GiB, TiB (or kB, MB, GB, TB)");
    const bool inodes =
        each.into == &options.checkOptions.inodeWarning || each.into == &options.checkOptions.inodeCritical;
    if (inodes && !parsed.percent) Fail(each.option + " takes a percentage of the inodes, such as 10%");
    *each.into = parsed;
  }
  FailOnConflicts(options, checkOnlyOption);
  options.paths = watch::Distinct(options.paths);
  if (options.check) options.checkOptions.paths = options.paths;  // no second copy of 10,000 paths to watch
  return options;
}

std::vector<std::string> PathsToWatch(const Options& options) {
  if (!options.paths.empty()) return options.paths;
  std::vector<std::string> paths = watch::NetworkOrFuseVolumes();
  if (paths.empty()) {
    paths.push_back(watch::RootVolume());
    std::fprintf(stderr, "sharegauge-watch: no network volume found; watching %s instead\n",
                 paths[0].c_str());
  }
  return paths;
}

// Moves the cursor up over the last `lines` lines drawn and erases them.
std::string EraseLines(std::size_t lines) {
  return lines == 0 ? "" : "\x1b[" + std::to_string(lines) + "F\x1b[J";
}

// What one refresh prints: the table (drawn over the last one on a
// terminal, its header only once on a pipe), a JSON line, or nothing.
std::string Display(const Options& options, bool terminal, long refresh, std::size_t& lastLines,
                    const std::vector<watch::WatchedDrive>& drives, Clock::time_point now) {
  const auto wallNow = std::chrono::system_clock::now();
  if (options.json) return watch::JsonRefresh(drives, now, wallNow, watch::UtcTimestamp());
  if (!terminal && !options.textfile.empty()) return "";
  watch::TableLayout layout;
  layout.terminal = terminal;
  layout.colour = terminal && std::getenv("NO_COLOR") == nullptr;
  layout.lowPercent = options.lowPercent;
  if (terminal) watch::TerminalSize(layout.columns, layout.rows);
  std::string table = watch::Table(drives, now, layout, watch::LocalTime());
  if (!terminal) {
    // A pipe gets the header once, then only rows.
    if (refresh > 0) table.erase(0, table.find('\n') + 1);
    return table;
  }
  std::string out = EraseLines(lastLines);
  lastLines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
  return out + table;
}

// Follows the paths until `stopRequested` or the count of refreshes; the exit status.
// A write that fails after the first has succeeded (a reader holding the
// file, a full disk for a while) is tried again at every refresh, counted in
// the file, and ends the watcher only once it has failed for
// GiveUpWritingAfter.
struct TextfileWrites {
  std::uint64_t failed = 0;
  bool failing = false;
  Clock::time_point failingSince{};
  // Whether the file is due at the next refresh whatever it says; else when
  // it was last written, and what it said of the paths' states and volumes
  // then (TextfileFacts).
  bool due = true;
  Clock::time_point writtenAt{};
  std::vector<std::uint64_t> writtenFacts;
};

// What, once it changes, makes a refresh rewrite the textfile at once: how
// many paths are in each state and read-only, how often states and volumes changed.
std::vector<std::uint64_t> TextfileFacts(const std::vector<watch::WatchedDrive>& drives,
                                         Clock::time_point now) {
  std::vector<std::uint64_t> facts(std::size(watch::ShareStates) + 3);
  for (const watch::WatchedDrive& drive : drives) {
    ++facts[static_cast<std::size_t>(drive.State(now))];
    facts[facts.size() - 3] += drive.HasReading() && drive.ReadOnly();
    facts[facts.size() - 2] += drive.stateChanges;
    facts[facts.size() - 1] += drive.filesystemChanges;
  }
  return facts;
}

// Writes this refresh's textfile where it is due (`last`: the last refresh
// of a counted run); false when the watcher must give up.
bool WriteTextfile(const std::string& textfile, TextfileWrites& writes, long refresh, bool last,
                   const std::vector<watch::WatchedDrive>& drives, Clock::time_point now) {
  std::vector<std::uint64_t> facts = TextfileFacts(drives, now);
  if (!last && !writes.due && !writes.failing && now - writes.writtenAt < TextfileRewriteAfter &&
      facts == writes.writtenFacts)
    return true;
  const std::string error =
      watch::ReplaceFileContent(textfile, watch::PrometheusText(drives, now, writes.failed));
  if (error.empty()) {
    if (writes.failing) watch::Complain("writing " + textfile + " again");
    writes.failing = false;
    writes.due = false;
    writes.writtenAt = now;
    writes.writtenFacts = std::move(facts);
    if (refresh == 0) watch::ServiceReady();
    return true;
  }
  if (refresh == 0 || (writes.failing && now - writes.failingSince > GiveUpWritingAfter)) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(GiveUpWritingAfter).count();
    watch::Complain(
        "cannot write " + textfile + ": " + error +
        (refresh == 0 ? "" : "; gave up after " + std::to_string(minutes) + " minutes of trying"));
    return false;
  }
  ++writes.failed;
  if (!writes.failing) {
    watch::Complain("cannot write " + textfile + ": " + error + "; trying again at every refresh");
    writes.failing = true;
    writes.failingSince = now;
  }
  return true;
}

// Short naps until `next`, so that Ctrl-C is seen at once. A service
// manager's watchdog hears from the loop in these naps, about once a second
// however long the interval (not during a refresh, nor a reload's wait).
void NapUntil(Clock::time_point next, const std::atomic<bool>& stopRequested, Clock::time_point& lastAlive) {
  while (!stopRequested && !watch::ReloadRequested() && Clock::now() < next) {
    if (Clock::now() - lastAlive >= std::chrono::seconds(1)) {
      watch::ServiceAlive();
      lastAlive = Clock::now();
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
  }
}

// Fails unless the options are those of a watcher that writes its textfile
// until stopped (a service's, or what a reload hands one): --textfile, and
// none of --check, --json or --count. `user` names what takes them.
void RequireTextfileUntilStopped(const Options& options, const std::string& user) {
  if (options.textfile.empty() || options.check || options.json || options.count != -1)
    Fail(user + " takes --textfile FILE, options and paths; not --check, --json or --count");
}

// The time between refreshes.
Clock::duration IntervalOf(const Options& options) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
}

// Where `sharegauge-watch reload` leaves the new options of the watcher
// that writes `textfile`, for it to take at its SIGHUP.
std::string ReloadFileOf(const std::string& textfile) { return textfile + ".reload"; }

// Waits, for at most one interval, for the drives' first answers, so that a
// refresh shows readings rather than a table of "starting".
void AwaitFirstAnswers(const std::vector<watch::WatchedDrive>& drives, Clock::duration interval,
                       const std::atomic<bool>& stopRequested) {
  const auto until = Clock::now() + interval;
  while (!stopRequested && Clock::now() < until && !watch::AllAnswered(drives))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Paths it finds by itself are network volumes; those given, with --expect-network.
std::vector<watch::WatchedDrive> StartWatching(const Options& options) {
  return watch::StartWatching(PathsToWatch(options),
                              options.paths.empty() || options.checkOptions.expectNetwork);
}

// SIGHUP: the options that `sharegauge-watch reload` left beside the
// textfile, or else the same ones again (a fresh look for network volumes).
// Paths that changed make it register them all afresh (the library
// forgets paths only all at once); the same paths keep their pollers. New
// options that do not parse are refused, and the watcher goes on as it was.
void Reload(Options& options, std::vector<watch::WatchedDrive>& drives,
            const std::atomic<bool>& stopRequested) {
  watch::ServiceReloading();
  Options reloaded = options;
  const std::string file = options.textfile.empty() ? "" : ReloadFileOf(options.textfile);
  if (const auto content = file.empty() ? std::nullopt : watch::OwnFileContent(file)) {
    std::remove(file.c_str());  // taken: tells the reloader that it came
    std::vector<std::string> arguments{"sharegauge-watch"};
    std::size_t start = 0;
    while (start < content->size()) {
      const std::size_t end = std::min(content->find('\0', start), content->size());
      arguments.push_back(content->substr(start, end - start));
      start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    UsageErrorsThrow = true;
    try {
      reloaded = ParseOptions(static_cast<int>(argv.size()), argv.data());
      RequireTextfileUntilStopped(reloaded, "a reload");
    } catch (const UsageError& refused) {
      UsageErrorsThrow = false;
      watch::Log(watch::LogLevel::Error, "reload refused, going on as before: " + refused.message);
      watch::ServiceReady();
      return;
    }
    UsageErrorsThrow = false;
  }
  if (reloaded.textfile != options.textfile && !options.textfile.empty())
    std::remove(options.textfile.c_str());
  const std::vector<std::string> paths = PathsToWatch(reloaded);
  std::vector<std::string> watched;
  for (const watch::WatchedDrive& drive : drives) watched.push_back(drive.path);
  const bool expect = reloaded.paths.empty() || reloaded.checkOptions.expectNetwork;
  if (paths != watched || drives.empty() || expect != drives.front().expectNetwork) {
    CleanupAllNetworkDrives();
    drives = StartWatching(reloaded);
    AwaitFirstAnswers(drives, IntervalOf(reloaded), stopRequested);
  }
  options = reloaded;
  watch::Log(watch::LogLevel::Information, "reloaded: watching " + std::to_string(drives.size()) +
                                               (drives.size() == 1 ? " path" : " paths"));
  watch::ServiceReady();
}

int Watch(Options options, std::atomic<bool>& stopRequested) {
  const bool terminal = !options.json && watch::StdoutIsTerminal();
  if (terminal) watch::EnableTerminalEscapes();

  auto drives = StartWatching(options);
  auto interval = IntervalOf(options);
  AwaitFirstAnswers(drives, interval, stopRequested);
  auto next = Clock::now();
  int status = 0;
  std::size_t lastLines = 0;
  TextfileWrites writes;
  Clock::time_point lastAlive{};
  // A line said on the terminal goes above the table: the table is erased
  // first and drawn afresh below it, so that no stale copy of it (its
  // title first) stays above the line.
  const auto eraseTable = [&] {
    if (!terminal) return;
    std::fputs(EraseLines(lastLines).c_str(), stdout);
    std::fflush(stdout);
    lastLines = 0;
  };
  for (long refresh = 0; !stopRequested && refresh != options.count; ++refresh) {
    if (watch::TakeReloadRequest()) {
      eraseTable();
      Reload(options, drives, stopRequested);
      interval = IntervalOf(options);
      writes.due = true;  // what was reloaded is written at once
    }
    const auto now = Clock::now();
    watch::Refresh(drives);
    const auto changes = watch::StateChanges(drives, now);
    if (!changes.empty()) eraseTable();
    for (const auto& change : changes)
      watch::Log(change.toOk ? watch::LogLevel::Information : watch::LogLevel::Warning, change.line);
    std::fputs(Display(options, terminal, refresh, lastLines, drives, now).c_str(), stdout);
    std::fflush(stdout);
    if (options.textfile.empty() && refresh == 0) watch::ServiceReady();
    if (!options.textfile.empty() &&
        !WriteTextfile(options.textfile, writes, refresh, refresh + 1 == options.count, drives, now)) {
      status = 2;
      break;
    }
    watch::GiveBackFreedMemory();
    if (refresh + 1 == options.count) break;
    // A late refresh (the machine stalled) draws once, not a burst of the missed ones.
    next += interval;
    if (next <= now) next = now + interval;
    NapUntil(next, stopRequested, lastAlive);
  }
  // Stopped from outside: the file goes, so that no reader takes its last
  // words for the present. A counted run leaves its last refresh.
  if (stopRequested && !options.textfile.empty()) std::remove(options.textfile.c_str());
  if (stopRequested) watch::SayWhatStillHangs(drives, Clock::now());
  // Ended by a signal other than a stop's: a failure, for a service manager to see and restart.
  if (const int signal = watch::StopSignal(); signal != 0) {
    watch::Log(watch::LogLevel::Warning, "ended by signal " + std::to_string(signal));
    status = 128 + signal;
  }
  CleanupAllNetworkDrives();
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
    RequireTextfileUntilStopped(options, "service " + action);
    if (action == "install") {
      // The service starts in the system folder: the file's path must not depend on that.
      std::error_code ignored;
      const auto textfile = std::filesystem::absolute(options.textfile, ignored);
      if (!std::filesystem::is_directory(textfile.parent_path(), ignored))
        Fail("the textfile's folder " + textfile.parent_path().string() + " does not exist");
      // The options as given, every one kept, the textfile's path made absolute.
      std::vector<std::string> arguments(argv + 3, argv + argc);
      for (std::size_t i = 0; i + 1 < arguments.size() && arguments[i] != "--"; ++i)
        if (arguments[i] == "--textfile") arguments[++i] = textfile.string();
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

// "reload PID OPTIONS...": the options for the watcher PID, left beside its
// textfile, then its SIGHUP; waits until it has taken them. systemd's
// ExecReload, whose environment file is read afresh for it, runs this.
int ReloadCommand(int argc, char** argv) {
  if (argc < 3) Fail("reload takes the watcher's process id, then its options and paths (see --help)");
  char* end = nullptr;
  const long pid = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0')
    Fail("reload takes the watcher's process id, not '" + std::string(argv[2]) + "'");
  // argv[2] stands in for the program name: the options follow it.
  const Options options = ParseOptions(argc - 2, argv + 2);
  RequireTextfileUntilStopped(options, "reload");
  std::string content;
  for (int i = 3; i < argc; ++i) content += std::string(argv[i]) + (i + 1 < argc ? std::string(1, '\0') : "");
  const std::string file = ReloadFileOf(options.textfile);
  if (const std::string error = watch::ReplaceFileContent(file, content); !error.empty())
    Fail("cannot write " + file + ": " + error);
  if (const std::string error = watch::AskToReload(pid); !error.empty()) {
    std::remove(file.c_str());
    Fail("cannot ask " + std::string(argv[2]) + " to reload: " + error);
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (!watch::OwnFileContent(file)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::remove(file.c_str());
  Fail("the watcher " + std::string(argv[2]) + " did not take the new options within 10 s");
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "service") return Service(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "reload") return ReloadCommand(argc, argv);
  Options options = ParseOptions(argc, argv);
  if (options.check) {
    const watch::CheckResult result = watch::RunCheck(options.checkOptions);
    std::printf("%s\n", result.line.c_str());
    std::fflush(stdout);
    // The read left behind may never return: end without waiting for it.
    if (result.timedOut) std::_Exit(result.status);
    return result.status;
  }
  std::atomic<bool> stopRequested{false};
  // A table on a terminal ends with the terminal; a watcher without one reloads at SIGHUP.
  watch::HandleStopSignals(stopRequested, !watch::StdoutIsTerminal());
  return Watch(std::move(options), stopRequested);
}
