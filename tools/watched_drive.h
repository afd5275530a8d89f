// A path as sharegauge-watch follows it. The library keeps only the latest
// reading, so the watcher learns a reading's age by probing: re-adding a path
// resets it to no reading and makes its idle poller query at once. A share
// that answers reads a fresh value by the next refresh; a hung or failing one
// stays without. A path is probed again only once its probe has answered:
// re-adding a slow share on every refresh would throw away each of its
// queries before it could store a reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sharegauge_loader.h"

namespace watch {

using Clock = std::chrono::steady_clock;

struct WatchedDrive {
  std::string path;
  Clock::time_point watchedSince;
  double reading = 0;             // as read at the latest refresh; NaN for none
  bool up = false;                // the latest refresh read a valid reading
  std::optional<double> lastGiB;  // the last valid reading, kept while none comes
  Clock::time_point lastSeen;     // when lastGiB was read

  // Seconds since a valid reading was last seen; none before the first.
  std::optional<double> AgeSeconds(Clock::time_point now) const;
  // "ok", "no answer for 12 s (last 50.00 GiB)", "no reading yet" or, a few
  // seconds on without any, "unreachable or failing".
  std::string State(Clock::time_point now) const;
};

// Registers each path (its first probe) and returns the drives to follow.
std::vector<WatchedDrive> StartWatching(const SharegaugeLibrary& library,
                                        const std::vector<std::string>& paths, Clock::time_point now);

// Whether every drive has a reading now; reads only, probes nothing.
bool AllAnswered(const SharegaugeLibrary& library, const std::vector<WatchedDrive>& drives);

// Reads every drive, and probes again each one whose probe has answered.
void Refresh(const SharegaugeLibrary& library, std::vector<WatchedDrive>& drives, Clock::time_point now);

}  // namespace watch
