// The richer view of a path that the programs linking the core in read
// beside the three functions (sharegauge-watch, the Python module, the
// collectd plugin): not exported, off the read path, and built only into
// them (SHAREGAUGE_STATIC): the shared library and the DLL have no caller
// for it, so their entries carry no detail and their stores keep none.
// Those programs include only this header of the core.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "sharegauge.h"

namespace sharegauge {

// The reading of a path that has none.
inline constexpr double NoReading = std::bit_cast<double>(std::uint64_t{SHAREGAUGE_NO_READING_BITS});

// What a path's queries told beyond its reading.
struct DriveDetail {
  // Of the last valid answer: free, available to the caller, and total bytes;
  // inodes and free inodes (0 where not counted); when it came (system
  // clock; -1 for never); whether it is read-only. (In an order that leaves
  // no gaps: the watcher holds one of these for each of thousands of paths.)
  std::uint64_t freeBytes = 0, availBytes = 0, totalBytes = 0;
  std::uint64_t files = 0, filesFree = 0;
  std::int64_t lastValidUnixMs = -1;
  bool readOnly = false;
  bool answered = false;         // a query completed since the registration
  bool gone = false;             // it answered from where the share is not
  int error = 0;                 // why the latest query failed; 0 if it answered
  double lastQuerySeconds = -1;  // how long the latest completed query took; -1 before one
  // Why the latest query, of a path on FUSE, ran in the poller instead of
  // the helper process that queries such volumes (Linux): a fixed text
  // ("the helper program was not found", "the helper was killed by
  // signal"...), and the errno or signal that it names (0: none); null when
  // it did not. The helper is tried again by itself.
  const char* helperFailure = nullptr;
  int helperFailureNumber = 0;
};

#if defined(SHAREGAUGE_STATIC)
struct DriveStatus {
  double reading = NoReading;  // what CheckNetworkDrive reads
  DriveDetail detail;
  std::optional<std::chrono::steady_clock::time_point> queryingSince;  // the running query's start
  // The start of what the poller asks apart once a reading is stored (the
  // read-only flag on Windows; on Linux a local volume's mount-root and
  // /etc/fstab facts, every 30 s), so that a question that does not answer
  // never holds the reading back; none while nothing is asked apart.
  std::optional<std::chrono::steady_clock::time_point> askingApartSince;
};

// The path's status, under the writers' lock; false when it is not registered.
bool DescribeDrive(std::string_view path, DriveStatus& status);
// DescribeDrive for `count` paths at once, for much less a path where they
// come in the order of their bytes: for each i below `count`, the status of
// path(i) goes to status(i), an empty one (DriveStatus{}) where the path is
// not registered. Both run under the writers' lock: neither may call the
// library. The lock is held for a few dozen paths at a time, so that a
// poller that stores meanwhile never waits for all of them.
void DescribeDrives(std::size_t count, const std::function<std::string_view(std::size_t)>& path,
                    const std::function<DriveStatus&(std::size_t)>& status);
#endif

// From now on the pollers also ask for the volume's read-only flag
// (detail.readOnly) where that costs calls of its own that can reach the
// share (Windows): apart from the free space, after its reading is stored,
// and again every ReadOnlyAskedAgainAfter (30 s). The library's own hosts
// never need it. Call it before the first registration.
void WantReadOnlyFlags() noexcept;

}  // namespace sharegauge
