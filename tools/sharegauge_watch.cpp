// sharegauge-watch: follows the free space of network volumes. It links the
// library's core in, registers paths through the three functions as any host
// does, and reads the core's richer view of each path (sizes, when the last
// valid answer came, a query that hangs, why a query fails), which the
// shared library does not export. It shows a table on a terminal, JSON lines
// with --json, writes a Prometheus textfile with --textfile, and with
// --check judges such a file as a Nagios plugin.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nagios_check.h"
#include "sharegauge.h"
#include "watch_formats.h"
#include "watch_options.h"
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

// The help text around the options, which come from the options' table.
constexpr const char* UsageHead =
    "Usage: sharegauge-watch [--json] [--textfile FILE] [--count N] [--interval SECONDS] [PATH...]\n"
    "  or:  sharegauge-watch --check FILE [-w LIMIT] [-c LIMIT] [check_disk's options] [-p PATH]...\n"
    "                        [--max-age S] [--expect-network] [PATH...]\n"
    "  or:  sharegauge-watch service install --textfile FILE [PATH...] | service uninstall   (Windows)\n"
    "  or:  sharegauge-watch reload PID --textfile FILE [OPTION...] [PATH...]   (Linux)\n"
    "Follows the free space of each PATH (default: every network volume); each path once.\n";
constexpr const char* UsageTail =
    "  service install     register the Windows service sharegauge-watch, started automatically, that\n"
    "                      writes the textfile for these paths (give UNC paths: a service does not see\n"
    "                      the drive letters a user mapped); needs administrator rights\n"
    "  service uninstall   stop and remove it\n"
    "  reload PID          hand the watcher PID (which writes --textfile FILE) these options and paths\n"
    "                      and send it SIGHUP; wait until it has taken them (the service's ExecReload)\n"
    "Signals: SIGINT and SIGTERM stop it (exit 0); SIGHUP reloads, where stdout is no terminal: the\n"
    "options that reload left, else the same ones again (a fresh look for network volumes); any other\n"
    "signal that would end it without a fault (SIGHUP on a terminal too, SIGQUIT, SIGUSR1, SIGALRM, the\n"
    "real-time signals, ...) stops it, with exit status 128 + the signal. Each stop removes the\n"
    "textfile; only SIGKILL and a crash's signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) leave it.\n";

// `text` in lines of at most `width` columns, each after `indent` spaces.
std::string Wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    const std::string word = text.substr(start, space - start);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = space + 1;
  }
  return out + std::string(indent, ' ') + line + "\n";
}

std::string Usage() {
  constexpr std::size_t Indent = 22, Width = 104;
  std::string text = UsageHead;
  for (const watch::OptionInfo& each : watch::OptionTable) {
    std::string names = "  " + (each.shortName.empty() ? std::string() : std::string(each.shortName) + ", ") +
                        std::string(each.longName) +
                        (each.alias.empty() ? std::string() : ", " + std::string(each.alias)) +
                        (each.argument.empty() ? "" : " ") + std::string(each.argument);
    std::string help =
        each.modes == watch::Checking && each.option != watch::Option::Check ? "with --check: " : "";
    help += each.help;
    if (each.byDefault)
      help += " (default " + watch::Number(*each.byDefault) + (each.argument.ends_with('%') ? "%" : "") + ")";
    if (const auto at = help.find("{REWRITE}"); at != std::string::npos)
      help.replace(at, 9, std::to_string(std::chrono::seconds(TextfileRewriteAfter).count()));
    const std::string lines = Wrapped(help, Indent, Width);
    if (names.size() + 2 <= Indent)
      text += names + std::string(Indent - names.size(), ' ') + lines.substr(Indent);
    else
      text += names + "\n" + lines;
  }
  text += UsageTail;
  std::string states;
  for (const watch::ShareStateInfo& each : watch::ShareStates)
    states += (states.empty() ? "" : ", ") + std::string(each.name);
  return text + Wrapped("States of a path, numbered from 0 in collectd: " + states + ".", 0, Width);
}

struct Options {
  bool json = false;
  std::string textfile;
  long count = -1;  // refreshes until exit; -1 for until stopped
  double interval = watch::DefaultOf(watch::Option::Interval);
  double hungAfter = watch::DefaultOf(watch::Option::HungAfter);
  double lowPercent = watch::DefaultOf(watch::Option::LowSpace);
  // The paths given; once they are watched, the drives hold them instead.
  std::vector<std::string> paths;
  bool pathsGiven = false;
  bool check = false;
  watch::CheckOptions checkOptions;
};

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

// check_disk's options, read into `check` in their order: what a -p, -r
// or -C takes are the limits and the group given before it.
struct CheckLine {
  bool selected = false;  // a -p, -r, -R or -A since the last -C
  void Take(watch::Option option, const std::string& name, const std::string& value,
            watch::CheckOptions& check) {
    using watch::Option;
    watch::Limits& limits = check.limits;
    const auto selection = [&](watch::Selection::Kind kind, bool ignoreCase) {
      if (kind != watch::Selection::Ignoring && !limits.Any())
        Fail("set a limit (-w, -c, -W or -K) before " + name + ", as check_disk requires");
      if (kind == watch::Selection::Ignoring && !selected)
        Fail(name + " leaves out selected paths: select them first (-p, -r, -R, or -A for all)");
      if (kind != watch::Selection::Path) {
        try {
          std::regex(value, std::regex::extended);
        } catch (const std::regex_error& error) {
          Fail("cannot read the regular expression '" + value + "' of " + name + ": " + error.what());
        }
      }
      check.selections.push_back({kind, value, ignoreCase, limits, check.group});
      if (kind != watch::Selection::Ignoring) selected = true;
    };
    switch (option) {
      case Option::Warning:
      case Option::Critical:
      case Option::InodeWarning:
      case Option::InodeCritical: {
        watch::Range range;
        if (!watch::ParseLimit(value, range))
          Fail(name +
               " takes a number (free space at or below it alerts), a range such as 10:50, or a "
               "percentage such as 10%, not '" +
               value + "'");
        const bool percent = value.find('%') != std::string::npos;
        std::optional<watch::Range>& into =
            option == Option::Warning        ? (percent ? limits.warnPercent : limits.warnUnits)
            : option == Option::Critical     ? (percent ? limits.critPercent : limits.critUnits)
            : option == Option::InodeWarning ? limits.warnInodes
                                             : limits.critInodes;
        into = range;
        break;
      }
      case Option::Units:
      case Option::Megabytes:
      case Option::Kilobytes: {
        const std::string unitName = option == Option::Units       ? value
                                     : option == Option::Megabytes ? "MiB"
                                                                   : "KiB";
        const auto unit = watch::UnitNamed(unitName);
        if (!unit)
          Fail(name +
               " takes bytes, KiB, MiB, GiB, TiB, PiB (or kB, MB, GB, TB, PB, binary as check_disk "
               "reads them), not '" +
               value + "'");
        check.unitBytes = unit->bytes;
        check.unitShown = unit->shown;
        break;
      }
      case Option::Path:
        selection(watch::Selection::Path, false);
        break;
      case Option::All:
        selection(watch::Selection::Matching, false);
        check.selections.back().text = ".*";
        break;
      case Option::Regex:
        selection(watch::Selection::Matching, false);
        break;
      case Option::RegexIgnoringCase:
        selection(watch::Selection::Matching, true);
        break;
      case Option::Ignore:
        selection(watch::Selection::Ignoring, false);
        break;
      case Option::IgnoreIgnoringCase:
        selection(watch::Selection::Ignoring, true);
        break;
      case Option::Clear:
        check.selections.push_back({watch::Selection::Clear, "", false, limits, check.group});
        limits = {};
        check.group.clear();
        selected = false;
        break;
      case Option::Group:
        if (selected) Fail("set the group (-g) before the paths it holds, as check_disk requires");
        check.group = value;
        break;
      case Option::ExcludeDevice:
        check.excludedNames.push_back(value);
        break;
      case Option::ExcludeType:
        check.excludedTypes.push_back(value);
        break;
      case Option::IncludeType:
        check.includedTypes.push_back(value);
        break;
      case Option::ExactMatch:
        check.exactMatch = true;
        break;
      case Option::Local:
        check.local = true;
        break;
      case Option::StatRemote:
        check.local = check.statRemote = true;
        break;
      case Option::ErrorsOnly:
        check.errorsOnly = true;
        break;
      case Option::IgnoreReserved:
        check.ignoreReserved = true;
        break;
      case Option::Mountpoint:
        check.showDevice = true;
        break;
      case Option::InodePerfdata:
        check.inodePerfdata = true;
        break;
      case Option::TotalFree:
        check.totalFree = true;
        break;
      case Option::AvailPerfdata:
        check.availPerfdata = true;
        break;
      case Option::Verbose:
        check.verbose = true;
        break;
      case Option::MaxAge: {
        double number = 0;
        if (!ParseNumber(value.c_str(), number) || number <= 0)
          Fail(name + " takes seconds above 0, not '" + value + "'");
        check.maxAgeSeconds = number;
        break;
      }
      case Option::Timeout: {
        double number = 0;
        if (!ParseNumber(value.c_str(), number) || number <= 0 || number > 86400)
          Fail(name + " takes seconds above 0, up to 86400, not '" + value + "'");
        check.timeoutSeconds = number;
        break;
      }
      default:
        break;
    }
  }
};

// The arguments with getopt's bundles of short options apart: -vv is -v -v,
// and -ew10% is -e -w10%.
std::vector<std::string> Unbundled(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const watch::OptionInfo* const first =
        arg.size() > 2 && arg[0] == '-' && arg[1] != '-' ? watch::OptionNamed(arg.substr(0, 2)) : nullptr;
    if (arg == "--") {
      args.insert(args.end(), argv + i, argv + argc);
      break;
    }
    if (first == nullptr || !first->argument.empty()) {
      args.push_back(arg);
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const watch::OptionInfo* const each = watch::OptionNamed("-" + arg.substr(at, 1));
      if (each == nullptr || !each->argument.empty()) {
        args.push_back("-" + arg.substr(at));  // its value, or an unknown option that says so
        break;
      }
      args.push_back("-" + arg.substr(at, 1));
    }
  }
  return args;
}

Options ParseOptions(int argc, char** argv) {
  const std::vector<std::string> args = Unbundled(argc, argv);
  for (const std::string& arg : args)
    if (arg == "--check") UsageStatus = 3;
  Options options;
  CheckLine checkLine;
  std::vector<const watch::OptionInfo*> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      options.paths.insert(options.paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      options.paths.push_back(arg);
      continue;
    }
    // --name=VALUE and -xVALUE, as getopt reads them.
    std::optional<std::string> attached;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      attached = arg.substr(equals + 1);
      arg.erase(equals);
    } else if (!arg.starts_with("--") && arg.size() > 2) {
      const watch::OptionInfo* const shortOption = watch::OptionNamed(arg.substr(0, 2));
      if (shortOption != nullptr && !shortOption->argument.empty()) {
        attached = arg.substr(2);
        arg.erase(2);
      }
    }
    const watch::OptionInfo* const info = watch::OptionNamed(arg);
    if (info == nullptr)
      Fail("unknown option " + arg + " (see --help; a path that begins with - goes after --)");
    std::string value;
    if (!info->argument.empty()) {
      if (!attached && i + 1 >= args.size()) Fail("option " + arg + " needs a value (see --help)");
      value = attached ? *attached : args[++i];
    } else if (attached) {
      Fail("option " + arg + " takes no value");
    }
    given.push_back(info);
    double number = 0;
    switch (info->option) {
      case watch::Option::Help:
        std::fputs(Usage().c_str(), stdout);
        std::exit(0);
      case watch::Option::Version:
        std::printf("sharegauge-watch %s\n", watch::VersionText().c_str());
        std::exit(0);
      case watch::Option::Json:
        options.json = true;
        break;
      case watch::Option::Textfile:
        options.textfile = value;
        break;
      case watch::Option::Count:
        if (!ParseNumber(value.c_str(), number) || number < 1 || number != std::floor(number) || number > 1e9)
          Fail("--count takes a whole number of at least 1, not '" + value + "'");
        options.count = static_cast<long>(number);
        break;
      case watch::Option::Interval:
        if (!ParseNumber(value.c_str(), number) || number < 0.05 || number > 86400)
          Fail("--interval takes seconds from 0.05 to 86400, not '" + value + "'");
        options.interval = number;
        break;
      case watch::Option::HungAfter:
        if (!ParseNumber(value.c_str(), number) || number <= 0 || number > 86400)
          Fail("--hung-after takes seconds above 0, up to 86400, not '" + value + "'");
        options.hungAfter = number;
        break;
      case watch::Option::LowSpace:
        if (!value.empty() && value.back() == '%') value.pop_back();
        if (!ParseNumber(value.c_str(), number) || number < 0 || number > 100)
          Fail("--low-space takes a percentage from 0% to 100%, not '" + value + "'");
        options.lowPercent = number;
        break;
      case watch::Option::Check:
        options.check = true;
        options.checkOptions.textfile = value;
        break;
      case watch::Option::ExpectNetwork:
        options.checkOptions.expectNetwork = true;
        break;
      default:
        checkLine.Take(info->option, arg, value, options.checkOptions);
    }
  }
  for (const watch::OptionInfo* each : given) {
    const bool fits = (each->modes & (options.check ? watch::Checking : watch::Watching)) != 0;
    if (!fits && options.check) Fail("--check reads a textfile; it takes no " + std::string(each->longName));
    if (!fits) Fail(std::string(each->longName) + " goes with --check");
  }
  if (options.check)
    for (const auto& path : options.paths)
      if (path.empty()) Fail("--check takes no empty path");
  options.paths = watch::Distinct(options.paths);
  options.pathsGiven = !options.paths.empty();
  if (options.check) options.checkOptions.paths = options.paths;  // no second copy of 10,000 paths to watch
  return options;
}

// The paths given, taken out of `options`; else the network volumes found.
std::vector<std::string> PathsToWatch(Options& options) {
  if (options.pathsGiven) return std::move(options.paths);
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
  std::array<std::uint64_t, std::size(watch::ShareStates) + 3> writtenFacts{};
};

// What, once it changes, makes a refresh rewrite the textfile at once: how
// many paths are in each state and read-only, how often states and volumes changed.
std::array<std::uint64_t, std::size(watch::ShareStates) + 3> TextfileFacts(
    const std::vector<watch::WatchedDrive>& drives, Clock::time_point now) {
  std::array<std::uint64_t, std::size(watch::ShareStates) + 3> facts{};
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
  const auto facts = TextfileFacts(drives, now);
  if (!last && !writes.due && !writes.failing && now - writes.writtenAt < TextfileRewriteAfter &&
      facts == writes.writtenFacts)
    return true;
  const std::string error =
      watch::ReplaceFileContent(textfile, [&](const std::function<void(std::string_view)>& write) {
        watch::PrometheusText(drives, now, writes.failed, write);
      });
  if (error.empty()) {
    if (writes.failing) watch::Complain("writing " + textfile + " again");
    writes.failing = false;
    writes.due = false;
    writes.writtenAt = now;
    writes.writtenFacts = facts;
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
// The watchdog hears from it once a second meanwhile, as from NapUntil.
void AwaitFirstAnswers(const std::vector<watch::WatchedDrive>& drives, Clock::duration interval,
                       const std::atomic<bool>& stopRequested, Clock::time_point& lastAlive) {
  const auto until = Clock::now() + interval;
  while (!stopRequested && Clock::now() < until && !watch::AllAnswered(drives)) {
    if (Clock::now() - lastAlive >= std::chrono::seconds(1)) {
      watch::ServiceAlive();
      lastAlive = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Paths it finds by itself are network volumes; those given, with --expect-network.
bool ExpectNetwork(const Options& options) {
  return !options.pathsGiven || options.checkOptions.expectNetwork;
}

// SIGHUP: the options that `sharegauge-watch reload` left beside the
// textfile, or else the same ones again (a fresh look for network volumes).
// Paths that changed make it register them all afresh (the library
// forgets paths only all at once); the same paths keep their pollers. New
// options that do not parse are refused, and the watcher goes on as it was.
void Reload(Options& options, std::vector<watch::WatchedDrive>& drives,
            const std::atomic<bool>& stopRequested, Clock::time_point& lastAlive) {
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
  // The same options again give the same paths, which the drives hold.
  const bool samePaths = reloaded.pathsGiven && reloaded.paths.empty();
  std::vector<std::string> paths = samePaths ? std::vector<std::string>() : PathsToWatch(reloaded);
  const bool watched = samePaths || std::equal(paths.begin(), paths.end(), drives.begin(), drives.end(),
                                               [](const std::string& path, const watch::WatchedDrive& drive) {
                                                 return path == drive.path;
                                               });
  const bool expect = ExpectNetwork(reloaded);
  if (!watched || drives.empty() || expect != drives.front().expectNetwork) {
    if (samePaths)
      for (const watch::WatchedDrive& drive : drives) paths.push_back(drive.path);
    CleanupAllNetworkDrives();
    std::vector<watch::WatchedDrive> started =
        watch::StartWatching(std::move(paths), expect, reloaded.hungAfter);
    watch::KeepCounts(drives, started);  // counted since the watcher began, not since the reload
    drives = std::move(started);
    AwaitFirstAnswers(drives, IntervalOf(reloaded), stopRequested, lastAlive);
  }
  for (watch::WatchedDrive& drive : drives) drive.hungAfterSeconds = reloaded.hungAfter;
  options = reloaded;
  watch::Log(watch::LogLevel::Information, "reloaded: watching " + std::to_string(drives.size()) +
                                               (drives.size() == 1 ? " path" : " paths"));
  watch::ServiceReady();
}

int Watch(Options options, std::atomic<bool>& stopRequested) {
  const bool terminal = !options.json && watch::StdoutIsTerminal();
  if (terminal) watch::EnableTerminalEscapes();

  auto drives = watch::StartWatching(PathsToWatch(options), ExpectNetwork(options), options.hungAfter);
  auto interval = IntervalOf(options);
  Clock::time_point lastAlive{};
  AwaitFirstAnswers(drives, interval, stopRequested, lastAlive);
  auto next = Clock::now();
  int status = 0;
  std::size_t lastLines = 0;
  TextfileWrites writes;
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
    bool freedMuch = refresh == 0;  // what the start parsed and copied
    if (watch::TakeReloadRequest()) {
      eraseTable();
      Reload(options, drives, stopRequested, lastAlive);
      interval = IntervalOf(options);
      writes.due = true;  // what was reloaded is written at once
      freedMuch = true;
    }
    const auto now = Clock::now();
    watch::Refresh(drives);
    const auto changes = watch::StateChanges(drives, now);
    if (!changes.empty()) eraseTable();
    for (const auto& change : changes)
      watch::Log(change.toOk ? watch::LogLevel::Information : watch::LogLevel::Warning, change.line);
    const std::string shown = Display(options, terminal, refresh, lastLines, drives, now);
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
    freedMuch = freedMuch || !shown.empty();
    if (options.textfile.empty() && refresh == 0) watch::ServiceReady();
    if (!options.textfile.empty() &&
        !WriteTextfile(options.textfile, writes, refresh, refresh + 1 == options.count, drives, now)) {
      status = 2;
      break;
    }
    // The textfile is written in pieces: a refresh that shows nothing frees little.
    if (freedMuch) watch::GiveBackFreedMemory();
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
