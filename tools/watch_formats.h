// What sharegauge-watch writes: the table for a terminal or a pipe, one JSON
// object per refresh, and the Prometheus text exposition format (0.0.4) for
// the textfile collectors of node_exporter and windows_exporter.
#pragma once

#include <string>
#include <vector>

#include "watched_drive.h"

namespace watch {

// The header line and one row per drive, padded to the longest path.
std::string TableHeader(const std::vector<WatchedDrive>& drives);
std::string TableRows(const std::vector<WatchedDrive>& drives, Clock::time_point now);

// One line; NaN and values not yet seen are null.
std::string JsonRefresh(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                        const std::string& timestamp);

// The textfile's three series, written by PrometheusText and read by the
// Nagios check. Free bytes are the reading in GiB times BytesPerGiB.
inline constexpr const char* FreeBytesSeries = "sharegauge_free_bytes";
inline constexpr const char* UpSeries = "sharegauge_up";
inline constexpr const char* AgeSeries = "sharegauge_reading_age_seconds";
inline constexpr double BytesPerGiB = SHAREGAUGE_BYTES_PER_GIB;

// The three series, each with HELP and TYPE, labelled by path; no timestamps.
std::string PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now);

}  // namespace watch
