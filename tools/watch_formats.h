// What sharegauge-watch writes: the table for a terminal or a pipe, one JSON
// object per refresh, and the Prometheus text exposition format (0.0.4) for
// the textfile collectors of node_exporter and windows_exporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path_text.h"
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

// The textfile's series: one table that PrometheusText writes them from
// (their HELP and TYPE, in this order) and the Nagios check reads them by.
enum class Series {
  FreeBytes,
  AvailBytes,
  SizeBytes,
  Up,
  Timestamp,
  State,
  Filesystem,
  Files,
  FilesFree,
  ReadOnly,
  QueryDuration,
  StateChanges,
  ProblemSeconds,
  FilesystemChanges,
  HungQueries,
  BuildInfo,
  FailedWrites
};

struct SeriesInfo {
  Series series;
  const char* name;
  const char* type;
  bool perPath;         // labelled by path; else the watcher's own, one sample
  const char* help;     // the HELP line; the state's adds the states' names
  const char* written;  // when a sample is written
};

inline constexpr SeriesInfo SeriesTable[] = {
    {Series::FreeBytes, "sharegauge_free_bytes", "gauge", true,
     "Free bytes of the volume at its last valid reading.", "from the path's first valid reading on"},
    {Series::AvailBytes, "sharegauge_avail_bytes", "gauge", true,
     "Bytes available to unprivileged users at the last valid reading.",
     "from the path's first valid reading on"},
    {Series::SizeBytes, "sharegauge_size_bytes", "gauge", true,
     "Size of the volume in bytes at its last valid reading.", "from the path's first valid reading on"},
    {Series::Up, "sharegauge_up", "gauge", true,
     "1 if the latest query of the path brought a valid reading and none hangs, else 0.", "always"},
    {Series::Timestamp, "sharegauge_reading_timestamp_seconds", "gauge", true,
     "Unix time of the path's last valid reading.", "from the path's first valid reading on"},
    {Series::State, "sharegauge_state", "gauge", true,
     "The path's state as a label:", "always, one sample a path"},
    {Series::Filesystem, "sharegauge_filesystem_info", "gauge", true,
     "The filesystem that the mount table says holds the path (fstype, device, and network: 1 for a network "
     "or "
     "FUSE one), and whether the path is meant to be a share (expected: 1).",
     "always; fstype, device and network where the mount table names the filesystem"},
    {Series::Files, "sharegauge_files", "gauge", true,
     "Inodes of the volume at its last valid reading, where its filesystem counts them.",
     "from the first valid reading on, where the filesystem counts inodes"},
    {Series::FilesFree, "sharegauge_files_free", "gauge", true,
     "Free inodes of the volume at its last valid reading.",
     "from the first valid reading on, where the filesystem counts inodes"},
    {Series::ReadOnly, "sharegauge_readonly", "gauge", true,
     "1 if the volume was read-only at its last valid reading; none for a writable one.",
     "while the last valid reading found the volume read-only"},
    {Series::QueryDuration, "sharegauge_query_duration_seconds", "gauge", true,
     "Seconds that the path's latest completed query took, where that was a tenth of a second or more: a "
     "slow share before it hangs.",
     "while the latest completed query took a tenth of a second or more"},
    {Series::StateChanges, "sharegauge_state_changes_total", "counter", true,
     "Changes of the path's state since the watcher began, the first from starting aside.",
     "from its first count on"},
    {Series::ProblemSeconds, "sharegauge_problem_seconds_total", "counter", true,
     "Seconds that the path has spent hung, failing, missing, denied or gone since the watcher began.",
     "from its first count on"},
    {Series::FilesystemChanges, "sharegauge_filesystem_changes_total", "counter", true,
     "Times that another volume came to hold the path (one mounted over it, or its share gone from under "
     "it).",
     "from its first count on"},
    {Series::HungQueries, "sharegauge_hung_queries", "gauge", false,
     "Queries that have waited longer than --hung-after right now.", "always"},
    {Series::BuildInfo, "sharegauge_build_info", "gauge", false,
     "The version of sharegauge-watch, as a label.", "always"},
    {Series::FailedWrites, "sharegauge_textfile_write_failures_total", "counter", false,
     "Writes of this file that failed since the watcher started.", "always"},
};

constexpr const SeriesInfo& InfoOf(Series series) noexcept {
  for (const SeriesInfo& each : SeriesTable)
    if (each.series == series) return each;
  return SeriesTable[0];  // unreachable: every series is listed
}

// The series' names, for the check that reads them.
inline constexpr const char* FreeBytesSeries = InfoOf(Series::FreeBytes).name;
inline constexpr const char* AvailBytesSeries = InfoOf(Series::AvailBytes).name;
inline constexpr const char* SizeBytesSeries = InfoOf(Series::SizeBytes).name;
inline constexpr const char* UpSeries = InfoOf(Series::Up).name;
inline constexpr const char* TimestampSeries = InfoOf(Series::Timestamp).name;
inline constexpr const char* StateSeries = InfoOf(Series::State).name;
inline constexpr const char* FilesystemSeries = InfoOf(Series::Filesystem).name;
inline constexpr const char* FilesSeries = InfoOf(Series::Files).name;
inline constexpr const char* FilesFreeSeries = InfoOf(Series::FilesFree).name;
inline constexpr const char* ReadOnlySeries = InfoOf(Series::ReadOnly).name;
inline constexpr const char* QueryDurationSeries = InfoOf(Series::QueryDuration).name;
// A reading's age, which a file of an earlier writer may hold; the check reads it where there is no
// timestamp.
inline constexpr const char* AgeSeries = "sharegauge_reading_age_seconds";
inline constexpr double SlowQuerySeconds = 0.1;  // a faster query has no QueryDuration sample
inline constexpr double BytesPerGiB = SHAREGAUGE_BYTES_PER_GIB;

// Every series, each with HELP and TYPE, no timestamps: those of a path
// labelled by path, the watcher's own (its build, its hung queries, its
// failed writes) without. What a path has no figure for has no sample, so
// that 10,000 paths make a file a scrape reads quickly. `failedWrites`:
// the writes of this file that failed since the watcher started. The text
// goes to `write` in pieces of some tens of kilobytes, in order.
void PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                    std::uint64_t failedWrites, const std::function<void(std::string_view)>& write);

// "1.0.0": the version of the header the watcher was built with.
inline std::string VersionText() {
  return std::to_string(SHAREGAUGE_VERSION_MAJOR) + "." + std::to_string(SHAREGAUGE_VERSION_MINOR) + "." +
         std::to_string(SHAREGAUGE_VERSION_PATCH);
}

// A number in full: integers without exponent, others in the shortest form
// that reads back the same; AppendNumber puts it at the end of `out`.
std::string Number(double value);
void AppendNumber(std::string& out, double value);

}  // namespace watch
