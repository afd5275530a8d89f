// What sharegauge-watch writes: the table for a terminal or a pipe, one JSON
// object per refresh, and the Prometheus text exposition format (0.0.4) for
// the textfile collectors of node_exporter and windows_exporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sharegauge.h"
#include "watch_options.h"
#include "watched_drive.h"

namespace watch {

struct TableLayout {
  bool terminal = false;  // sort problems first, fit the screen (colour is `colour`'s)
  bool colour = false;
  int columns = 0, rows = 0;  // the screen's size; 0 where unknown
  // On a terminal, a share that answers but leaves its users this much of
  // its used and available space or less is a problem too: a full share.
  double lowPercent = DefaultOf(Option::LowSpace);
};

// One refresh's table: its header and a row per drive (on a terminal, only
// as many as fit, and a line saying how many more).
std::string Table(const std::vector<WatchedDrive>& drives, Clock::time_point now, const TableLayout& layout,
                  const std::string& time);

// How full the volume is for its users, as df computes Use%: used bytes over
// used and available ones, rounded up; none for a volume of no size.
std::optional<int> UsePercent(const sharegauge::DriveDetail& detail);

// One line; NaN and values not yet seen are null.
std::string JsonRefresh(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                        std::chrono::system_clock::time_point wallNow, const std::string& timestamp);

// The textfile's series, written by PrometheusText and read by the Nagios check.
inline constexpr const char* FreeBytesSeries = "sharegauge_free_bytes";
inline constexpr const char* AvailBytesSeries = "sharegauge_avail_bytes";
inline constexpr const char* SizeBytesSeries = "sharegauge_size_bytes";
inline constexpr const char* UpSeries = "sharegauge_up";
// Written by earlier versions (the age is the timestamp's, now); the check still reads it.
inline constexpr const char* AgeSeries = "sharegauge_reading_age_seconds";
inline constexpr const char* TimestampSeries = "sharegauge_reading_timestamp_seconds";
inline constexpr const char* StateSeries = "sharegauge_state";
inline constexpr const char* FilesystemSeries = "sharegauge_filesystem_info";
inline constexpr const char* FilesSeries = "sharegauge_files";
inline constexpr const char* FilesFreeSeries = "sharegauge_files_free";
inline constexpr const char* ReadOnlySeries = "sharegauge_readonly";
inline constexpr const char* QueryDurationSeries = "sharegauge_query_duration_seconds";
inline constexpr double SlowQuerySeconds = 0.1;  // a faster query has no QueryDurationSeries sample
inline constexpr const char* StateChangesSeries = "sharegauge_state_changes_total";
inline constexpr const char* ProblemSecondsSeries = "sharegauge_problem_seconds_total";
inline constexpr const char* FilesystemChangesSeries = "sharegauge_filesystem_changes_total";
// The watcher's own, with no path label.
inline constexpr const char* HungQueriesSeries = "sharegauge_hung_queries";
inline constexpr const char* BuildInfoSeries = "sharegauge_build_info";
inline constexpr double BytesPerGiB = SHAREGAUGE_BYTES_PER_GIB;

inline constexpr const char* FailedWritesSeries = "sharegauge_textfile_write_failures_total";

// Every series, each with HELP and TYPE, no timestamps: those of a path
// labelled by path, the watcher's own (its build, its hung queries, its
// failed writes) without. What a path has no figure for has no sample, so
// that 10,000 paths make a file a scrape reads quickly. `failedWrites`:
// the writes of this file that failed since the watcher started.
std::string PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                           std::uint64_t failedWrites = 0);

// A path as the textfile and JSON carry it: valid UTF-8 as it is, each byte
// that is not part of valid UTF-8 as the four characters \xNN. The check
// compares its own paths in this form.
std::string PathText(const std::string& path);

// "1.0.0": the version of the header the watcher was built with.
inline std::string VersionText() {
  return std::to_string(SHAREGAUGE_VERSION_MAJOR) + "." + std::to_string(SHAREGAUGE_VERSION_MINOR) + "." +
         std::to_string(SHAREGAUGE_VERSION_PATCH);
}

// A number in full: integers without exponent, others in the shortest form
// that reads back the same.
std::string Number(double value);

}  // namespace watch
