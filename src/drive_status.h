// The richer view of a path that sharegauge-watch reads beside the three
// functions: not exported, off the read path. The watcher includes only
// this header of the core; the entry's detail it names comes from the index.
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

// From now on every query also asks for the volume's read-only flag
// (detail.readOnly), where that costs a call of its own that can reach the
// share (Windows); the library's own hosts never need it. Call it before the
// first registration.
void WantReadOnlyFlags() noexcept;

}  // namespace sharegauge
