// The watcher's options: one table that its --help, its parser and its
// defaults are made from; a test holds the manual page and the bash
// completion to it.
#pragma once

#include <optional>
#include <string_view>

#include "share_states.h"

namespace watch {

// Describes the command line as constant data and looks options up in it. An Option value is the
// key, OptionTable holds one row per key, and OptionInfo is the shape of a row. OptionNamed goes
// from a typed spelling to its row, InfoOf from a key to its row, and DefaultOf reads the default
// out of the row that InfoOf finds. Both searches take the first match, so keys and spellings must
// stay unique, and a new option needs an enumerator here as well as a row. Everything is
// constexpr, so there is no state to set up first.
enum class Option {
  Json,
  Textfile,
  Count,
  Interval,
  // Its row takes the default from a named constant instead of a number, so that value is changed
  // where the constant is defined, not in the table.
  HungAfter,
  // TableLayout::lowPercent starts from this option's default through DefaultOf, so changing the
  // 5.0 in the row also changes what a layout built without an explicit limit uses.
  LowSpace,
  ExpectNetwork,
  Check,
  Warning,
  Critical,
  InodeWarning,
  InodeCritical,
  // MiB is the default only in the help's words: the row's byDefault is empty, because a unit is
  // not a number, and DefaultOf gives 0 here.
  Units,
  // Takes the limits given before it, so the order of the command line carries meaning: options
  // have to be applied as they come, not gathered first and sorted out later.
  Path,
  ExactMatch,
  ExcludeDevice,
  ExcludeType,
  IncludeType,
  Local,
  StatRemote,
  All,
  Regex,
  RegexIgnoringCase,
  Ignore,
  IgnoreIgnoringCase,
  Clear,
  Group,
  ErrorsOnly,
  // Concerns only the size shown in the performance data; TotalFree is the one that changes which
  // free space is judged.
  IgnoreReserved,
  Mountpoint,
  // Has its own key although it means the same as -u MiB, so code that handles Units has to handle
  // this one and Kilobytes too.
  Megabytes,
  Kilobytes,
  InodePerfdata,
  MaxAge,
  TotalFree,
  AvailPerfdata,
  Timeout,
  Verbose,
  Version,
  Help
};

// The modes an option goes with: the watcher's table, JSON and textfile,
// and the check.
inline constexpr unsigned Watching = 1, Checking = 2, Anywhere = Watching | Checking;

// Rows are filled by position, so the order of the fields is part of the table's format: the
// string fields share one type, and swapping two of them in a row would still compile. The views
// point at string literals, which live as long as the program.
struct OptionInfo {
  Option option;
  // Kept with its dashes and compared whole, so "--warning=5" does not match; a caller has to cut
  // off an attached value first. No row may leave it empty, since OptionNamed compares it without
  // testing for that.
  std::string_view longName;   // "--warning"
  // Case matters: "-w" is the space warning and "-W" the inode one.
  std::string_view shortName;  // "-w", or empty
  std::string_view alias;      // check_disk's long name where it differs, or empty
  std::string_view argument;   // what it takes ("RANGE"), or empty for a flag
  // A bit mask, to be tested with & and not ==: Anywhere is 1 | 2 = 3, so --help passes the test
  // for either mode, while --count, with 1, fails the one for Checking.
  unsigned modes;
  // Empty differs from a default of zero, a difference that DefaultOf drops; code that must know
  // whether there is a default reads this field.
  std::optional<double> byDefault;  // the value it has when not given
  // Text may hold a placeholder, as {REWRITE} in the textfile's row, to be replaced before it is
  // printed.
  std::string_view help;            // --help's words, wrapped there; "(default N)" is added
};

// In --help's order. check_disk's options have check_disk's names and meanings.
inline constexpr OptionInfo OptionTable[] = {
    {Option::Json,
     "--json",
     "",
     "",
     "",
     Watching,
     {},
     "one JSON object per refresh; a missing reading is null"},
    {Option::Textfile,
     "--textfile",
     "",
     "",
     "FILE",
     Watching,
     {},
     "write FILE in the Prometheus text format, for the textfile collectors of node_exporter and "
     "windows_exporter: at a refresh that changes a path's state or volume, else once it is {REWRITE} s "
     "old; with no terminal and no --json nothing is printed, and it runs "
     "until SIGINT or SIGTERM, which remove the file (a reader then sees no stale series)"},
    {Option::Count, "--count", "", "", "N", Watching, {}, "stop after N refreshes"},
    {Option::Interval, "--interval", "", "", "SECONDS", Watching, 1.0,
     "time between refreshes, 0.05 to 86400; the library polls every second whatever it is"},
    {Option::HungAfter, "--hung-after", "", "", "SECONDS", Watching, DefaultHungAfterSeconds,
     "a query that has waited longer is hung, and the path's last reading is served until then; a slower "
     "share is ok, and says how slow"},
    {Option::LowSpace, "--low-space", "", "", "PERCENT%", Watching, 5.0,
     "on a terminal, a share that leaves its users this much of its used and available space or less is "
     "a problem too"},
    {Option::ExpectNetwork,
     "--expect-network",
     "",
     "",
     "",
     Anywhere,
     {},
     "the paths are meant to be network shares: with --check, one on a local filesystem (a share that "
     "failed to mount) is CRITICAL; in the textfile, sharegauge_filesystem_info's expected label says so, "
     "for the ShareIsALocalFolder alert (paths it finds by itself are network volumes already)"},
    {Option::Check,
     "--check",
     "",
     "",
     "FILE",
     Checking,
     {},
     "judge a textfile as a Nagios/Icinga plugin with check_disk's command line, exit 0 OK, 1 WARNING, 2 "
     "CRITICAL, 3 UNKNOWN (also for a usage error); PATHs to judge as -p's (default: all in FILE)"},
    {Option::Warning,
     "--warning",
     "-w",
     "",
     "LIMIT",
     Checking,
     {},
     "free space at or below LIMIT units (-u) is WARNING, or at or below LIMIT% of the used and available "
     "space; a range (10:50) alerts inside it; as check_disk reads it, a unit after the number is ignored; "
     "one of each kind may be given"},
    {Option::Critical, "--critical", "-c", "", "LIMIT", Checking, {}, "the same for CRITICAL"},
    {Option::InodeWarning,
     "--inode-warning",
     "-W",
     "--iwarning",
     "PERCENT%",
     Checking,
     {},
     "free inodes at or below PERCENT% of them are WARNING"},
    {Option::InodeCritical,
     "--inode-critical",
     "-K",
     "--icritical",
     "PERCENT%",
     Checking,
     {},
     "the same for CRITICAL"},
    {Option::Units,
     "--units",
     "-u",
     "",
     "UNIT",
     Checking,
     {},
     "the unit of the limits and of the free space said: bytes, KiB, MiB (the default), GiB, TiB, PiB, or "
     "kB, MB, GB, TB, PB, binary as check_disk reads them"},
    {Option::Path,
     "--path",
     "-p",
     "--partition",
     "PATH",
     Checking,
     {},
     "judge PATH with the limits given before it (repeated): a folder below a watched path is judged as "
     "that path, or a device by its name"},
    {Option::ExactMatch,
     "--exact-match",
     "-E",
     "",
     "",
     Checking,
     {},
     "-p takes a watched path only, no folder below"},
    {Option::ExcludeDevice,
     "--exclude_device",
     "-x",
     "",
     "PATH",
     Checking,
     {},
     "leave out the path or device PATH (repeated)"},
    {Option::ExcludeType,
     "--exclude-type",
     "-X",
     "",
     "TYPE",
     Checking,
     {},
     "leave out the filesystems of TYPE, as the file records it (repeated)"},
    {Option::IncludeType,
     "--include-type",
     "-N",
     "",
     "TYPE",
     Checking,
     {},
     "judge only the filesystems of TYPE (repeated)"},
    {Option::Local, "--local", "-l", "", "", Checking, {}, "leave out network and FUSE filesystems"},
    {Option::StatRemote,
     "--stat-remote-fs",
     "-L",
     "",
     "",
     Checking,
     {},
     "as -l, but a network or FUSE path that is down is CRITICAL"},
    {Option::All, "--all", "-A", "", "", Checking, {}, "select every path, as -R '.*'"},
    {Option::Regex,
     "--ereg-path",
     "-r",
     "--ereg-partition",
     "REGEX",
     Checking,
     {},
     "select the paths or devices that match REGEX, with the limits given before it (repeated)"},
    {Option::RegexIgnoringCase,
     "--eregi-path",
     "-R",
     "--eregi-partition",
     "REGEX",
     Checking,
     {},
     "the same, ignoring case"},
    {Option::Ignore,
     "--ignore-ereg-path",
     "-i",
     "--ignore-ereg-partition",
     "REGEX",
     Checking,
     {},
     "leave out the selected paths or devices that match REGEX (repeated)"},
    {Option::IgnoreIgnoringCase,
     "--ignore-eregi-path",
     "-I",
     "--ignore-eregi-partition",
     "REGEX",
     Checking,
     {},
     "the same, ignoring case"},
    {Option::Clear,
     "--clear",
     "-C",
     "",
     "",
     Checking,
     {},
     "forget the limits and the group so far (every path is selected with them, if none was)"},
    {Option::Group,
     "--group",
     "-g",
     "",
     "NAME",
     Checking,
     {},
     "the paths selected after it are judged together as NAME, their space added up"},
    {Option::ErrorsOnly, "--errors-only", "-e", "", "", Checking, {}, "say only the paths that are not OK"},
    {Option::IgnoreReserved,
     "--freespace-ignore-reserved",
     "-f",
     "",
     "",
     Checking,
     {},
     "the size in the performance data leaves out root's reserved blocks"},
    {Option::Mountpoint,
     "--mountpoint",
     "-M",
     "",
     "",
     Checking,
     {},
     "name each path by its device, as check_disk's -M does"},
    {Option::Megabytes, "--megabytes", "-m", "", "", Checking, {}, "same as -u MiB"},
    {Option::Kilobytes, "--kilobytes", "-k", "", "", Checking, {}, "same as -u KiB"},
    {Option::InodePerfdata,
     "--iperfdata",
     "-P",
     "",
     "",
     Checking,
     {},
     "performance data of the inodes too, 'PATH (inodes)'=USED;W;C;0;TOTAL"},
    {Option::MaxAge, "--max-age", "", "", "SECONDS", Checking, 120.0,
     "a reading older than this, or a path failing, missing, denied or gone, is CRITICAL; a slow or hung "
     "share with a younger reading is not"},
    {Option::TotalFree,
     "--total-free",
     "",
     "",
     "",
     Checking,
     {},
     "judge the volume's total free space, root's reserved blocks included, instead of what users can write"},
    {Option::AvailPerfdata,
     "--avail-perfdata",
     "",
     "",
     "",
     Checking,
     {},
     "performance data of what is judged, 'PATH avail'=BYTES;W;C;0;SIZE ('PATH free' with --total-free), "
     "instead of check_disk's used bytes, PATH=USED;SIZE-W;SIZE-C;0;SIZE"},
    {Option::Timeout, "--timeout", "-t", "", "SECONDS", Checking, 10.0,
     "UNKNOWN if the check itself takes longer (the textfile on a hung share)"},
    {Option::Verbose,
     "--verbose",
     "-v",
     "",
     "",
     Checking,
     {},
     "mark each path that is not OK, as check_disk -v does, and after the status line a line per path "
     "with what the file says of it"},
    {Option::Version, "--version", "-V", "", "", Anywhere, {}, "print the version"},
    {Option::Help, "--help", "-h", "", "", Anywhere, {}, "print this help"},
};

// Overloaded with the InfoOf for Series; the scoped enums keep the two apart. The result refers
// into the static table, so it can be kept.
constexpr const OptionInfo& InfoOf(Option option) noexcept {
  // Bound by reference because the row itself is returned: a copy would die with the loop.
  // Searching by key leaves the rows free to follow --help's order.
  for (const OptionInfo& each : OptionTable)
    if (each.option == option) return each;
  // An enumerator without a row would end up here and pass for --json, with a default of 0.
  return OptionTable[0];  // unreachable: every option is listed
}

// The option named `name` (its long name, short name or alias), or null.
constexpr const OptionInfo* OptionNamed(std::string_view name) noexcept {
  // "--iwarning" differs from the long and short names of its row and matches by the alias, giving
  // InodeWarning. The tests for empty come first because many rows have no short name or alias:
  // without them an empty argument would match the very first row, --json.
  for (const OptionInfo& each : OptionTable)
    if (name == each.longName || (!each.shortName.empty() && name == each.shortName) ||
        (!each.alias.empty() && name == each.alias))
      return &each;
  // Also the result for a plain path or a shortened name such as "--warn", so callers test the
  // pointer before using it.
  return nullptr;
}

// The value `option` has when not given; 0 for one without a default.
constexpr double DefaultOf(Option option) noexcept { return InfoOf(option).byDefault.value_or(0); }

}  // namespace watch
