// sharegauge-watch --check: a Nagios/Icinga plugin that judges the textfile a
// running watcher writes, and never touches a share itself. A one-shot check
// that queried a hung share could not even exit: its stuck thread would keep
// the process alive, and such checks pile up. It takes check_disk's command
// line with check_disk's meanings, the watched paths standing for the mounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch_options.h"

namespace watch {

// A range as the plugin guidelines parse it: [start, end], ~ for an infinite
// start, no end for an infinite one; `inside` alerts within it.
struct Range {
  double start = 0, end = 0;
  bool startIsInfinite = false, endIsInfinite = true, inside = false;
};

// check_disk's reading of a -w, -c, -W or -K argument: "@" is put in front
// unless it is there (so 20 is @20, which alerts at 20 free and below; 10:
// alerts at 10 and above). A unit after the number is ignored, as check_disk
// ignores it. False, leaving `range` as it was, for what is not a number.
bool ParseLimit(const std::string& text, Range& range);

// The thresholds that judge a path: free space in units and in percent,
// free inodes in percent, each a warning and a critical.
struct Limits {
  std::optional<Range> warnUnits, critUnits, warnPercent, critPercent, warnInodes, critInodes;
  bool Any() const {
    return warnUnits || critUnits || warnPercent || critPercent || warnInodes || critInodes;
  }
};

// A unit that -u names: its bytes and how check_disk writes it after a
// number; none for a name it does not know.
struct Unit {
  std::string_view name;
  double bytes;
  std::string_view shown;
};
std::optional<Unit> UnitNamed(std::string_view name);

// One selection of the command line, in its order, with the limits and the
// group in force when it came: -p (Path), -r/-R/-A (Matching), -i/-I
// (Ignoring), -C (Clear: selects every path with them, if none was).
struct Selection {
  enum Kind { Path, Matching, Ignoring, Clear } kind;
  std::string text;  // the path, or the regular expression
  bool ignoreCase = false;
  Limits limits;
  std::string group;
};

struct CheckOptions {
  std::string textfile;
  std::vector<Selection> selections;
  Limits limits;      // in force at the end: for the paths given plainly, and all when none is selected
  std::string group;  // -g's, in force at the end
  double unitBytes = 1 << 20;
  std::string unitShown = "MiB";
  std::vector<std::string> excludedNames, excludedTypes, includedTypes;  // -x, -X, -N
  bool exactMatch = false, local = false, statRemote = false, errorsOnly = false, ignoreReserved = false,
       showDevice = false, inodePerfdata = false;
  double maxAgeSeconds = DefaultOf(Option::MaxAge);  // an older reading is CRITICAL
  bool expectNetwork = false;                        // a path on a local filesystem is CRITICAL
  // Judge the volume's total free bytes, root's reserved blocks included,
  // instead of what users can write (df's Avail, as check_disk judges).
  bool totalFree = false;
  std::vector<std::string> paths;  // given plainly: as -p's, with the last limits
  // The longest the check's own run may take (reading a textfile that lies on
  // a hung share): then UNKNOWN, as the Monitoring Plugins' -t says.
  double timeoutSeconds = DefaultOf(Option::Timeout);
  bool verbose = false;
  // Performance data of what is judged ('PATH avail'=AVAIL;W;C;0;SIZE)
  // instead of check_disk's (PATH=USED;SIZE-W;SIZE-C;0;SIZE).
  bool availPerfdata = false;
};

struct CheckResult {
  int status;             // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;       // "DISK OK - free space: ...;| perfdata", and with verbose a line per path after it
  bool timedOut = false;  // the run took longer than its timeout and still runs
};

// `fileAgeSeconds`: how long ago the textfile was written; a reading's age
// grows by that much since, or a watcher that stopped would be judged by
// its last words for ever. `textfile` is the file's content; none if it
// could not be read.
CheckResult Judge(const CheckOptions& options, const std::optional<std::string>& textfile,
                  double fileAgeSeconds);

// Reads options.textfile and judges it, within options.timeoutSeconds: a
// read that waits longer (the file lies on a hung share) is left behind,
// and the result is UNKNOWN with timedOut set; the caller then ends the
// process without waiting for it.
CheckResult RunCheck(const CheckOptions& options);

}  // namespace watch
