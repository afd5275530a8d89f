// The richer view of a path that sharegauge-watch reads beside the three
// functions: not exported, off the read path. A narrow header, so that the
// watcher sees this much of the library's state and no more.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "drive_index.h"

namespace sharegauge {

struct DriveStatus {
  double reading = NoReading;  // what CheckNetworkDrive reads
  DriveDetail detail;
  std::optional<std::chrono::steady_clock::time_point> queryingSince;  // the running query's start
};

// The path's status, under the writers' lock; false when it is not registered.
bool DescribeDrive(std::string_view path, DriveStatus& status);

}  // namespace sharegauge
