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

// sharegauge_free_bytes, sharegauge_up and sharegauge_reading_age_seconds,
// each with HELP and TYPE, labelled by path; no timestamps.
std::string PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now);

// A label value as the exposition format escapes it: \\, \" and \n.
std::string PrometheusLabelValue(const std::string& text);

}  // namespace watch
