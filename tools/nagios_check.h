// sharegauge-watch --check: a Nagios/Icinga plugin that judges the textfile a
// running watcher writes, and never touches a share itself. A one-shot check
// that queried a hung share could not even exit: its stuck thread would keep
// the process alive, and such checks pile up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace watch {

// A threshold on free space, by the plugin guidelines' ranges: free space
// outside [low, high] alerts (inside, with @). A plain number N is "N:", as
// check_disk reads it: below N alerts. A bare number is in `bareUnitGiB`
// (MiB, as check_disk reads it, unless -u names another), or a number names
// its unit (KiB, MiB, GiB, TiB, and kB, MB, GB, TB, which check_disk users
// type and which are read as check_disk reads them, binary), or it is a
// percentage (%) of the space that is used or judged (the volume's size
// less what only root may write, as df's Use% and check_disk count it).
// Values are kept in GiB.
struct Threshold {
  double low = 0, high = 0;
  bool lowIsInfinite = false, highIsInfinite = true, inside = false, percent = false;
};
inline constexpr double MiBInGiB = 1.0 / 1024;
// False, leaving `threshold` as it was, when `text` is not a range.
bool ParseThreshold(const std::string& text, Threshold& threshold, double bareUnitGiB = MiBInGiB);
// A unit's size in GiB, as -u and a threshold's number name it (-u also
// takes "bytes"); none for a name it does not know.
std::optional<double> UnitInGiB(std::string_view name);
// Whether a warning of "below W" can never fire before a critical of
// "below C", C above W: a mistake, not a choice.
bool WarningBeyondCritical(const Threshold& warning, const Threshold& critical);

struct CheckOptions {
  std::string textfile;
  std::optional<Threshold> warning, critical;
  std::optional<Threshold> inodeWarning, inodeCritical;  // percentages of the inodes, free
  double maxAgeSeconds = 120;                            // an older reading is CRITICAL
  bool expectNetwork = false;                            // a path on a local filesystem is CRITICAL
  // Judge the volume's total free bytes, root's reserved blocks included,
  // instead of what users can write (df's Avail, as check_disk judges).
  bool totalFree = false;
  std::vector<std::string> paths;  // all in the file when empty
  // The longest the check's own run may take (reading a textfile that lies on
  // a hung share): then UNKNOWN, as the Monitoring Plugins' -t says.
  double timeoutSeconds = 10;
  bool verbose = false;  // a line per path after the status line: what the file says of it
  // Performance data of what is judged ('PATH avail'=AVAIL;W:;C:;0;SIZE)
  // instead of check_disk's ('PATH'=USED;SIZE-W;SIZE-C;0;SIZE).
  bool availPerfdata = false;
};

struct CheckResult {
  int status;             // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;       // "SHAREGAUGE OK - ... | perfdata", and with verbose a line per path after it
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
