// sharegauge-watch --check: a Nagios/Icinga plugin that judges the textfile a
// running watcher writes, and never touches a share itself. A one-shot check
// that queried a hung share could not even exit: its stuck thread would keep
// the process alive, and such checks pile up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace watch {

struct CheckOptions {
  std::string textfile;
  std::optional<double> warningGiB;   // free space at or below: WARNING
  std::optional<double> criticalGiB;  // free space at or below: CRITICAL
  double maxAgeSeconds = 120;         // an older reading is CRITICAL
  std::vector<std::string> paths;     // all in the file when empty
};

struct CheckResult {
  int status;        // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;  // "SHAREGAUGE OK - ... | perfdata"
};

// `fileAgeSeconds`: how long ago the textfile was written; a reading's age
// grows by that much since, or a watcher that stopped would be judged by
// its last words for ever. `textfile` is the file's content; none if it
// could not be read.
CheckResult Judge(const CheckOptions& options, const std::optional<std::string>& textfile,
                  double fileAgeSeconds);

// Reads options.textfile and judges it.
CheckResult RunCheck(const CheckOptions& options);

}  // namespace watch
