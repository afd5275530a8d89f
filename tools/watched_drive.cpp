#include "watched_drive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace watch {

std::optional<double> WatchedDrive::AgeSeconds(Clock::time_point now) const {
  if (!lastGiB) return std::nullopt;
  // To the millisecond: finer would only be noise.
  return std::round(std::chrono::duration<double>(now - lastSeen).count() * 1000) / 1000;
}

std::string WatchedDrive::State(Clock::time_point now) const {
  if (up) return "ok";
  if (lastGiB) {
    char state[128];
    std::snprintf(state, sizeof state, "no answer for %.0f s (last %.2f GiB)", *AgeSeconds(now), *lastGiB);
    return state;
  }
  // A failing share reads NaN at once and for ever; after a few periods
  // without an answer, say so rather than "not yet".
  return now - watchedSince > std::chrono::seconds(3) ? "unreachable or failing" : "no reading yet";
}

std::vector<WatchedDrive> StartWatching(const SharegaugeLibrary& library,
                                        const std::vector<std::string>& paths, Clock::time_point now) {
  std::vector<WatchedDrive> drives;
  for (const auto& path : paths) {
    library.add(path.c_str());
    drives.push_back({path, now, std::nan(""), false, std::nullopt, now});
  }
  return drives;
}

bool AllAnswered(const SharegaugeLibrary& library, const std::vector<WatchedDrive>& drives) {
  return std::all_of(drives.begin(), drives.end(), [&](const WatchedDrive& drive) {
    double reading = 0;
    return library.check(drive.path.c_str(), &reading) == 1 && !std::isnan(reading);
  });
}

void Refresh(const SharegaugeLibrary& library, std::vector<WatchedDrive>& drives, Clock::time_point now) {
  for (WatchedDrive& drive : drives) {
    double reading = 0;
    if (library.check(drive.path.c_str(), &reading) != 1) reading = std::nan("");
    drive.reading = reading;
    drive.up = !std::isnan(reading);
    if (drive.up) {
      drive.lastGiB = reading;
      drive.lastSeen = now;
      library.add(drive.path.c_str());  // the next probe
    }
  }
}

}  // namespace watch
