/*
 * Turns what the library knows of each watched path into a state, a description and log lines for
 * its changes. StartWatching registers the paths and runs the first Refresh, which copies the
 * library's status and the filesystem into each drive. State, AgeSeconds and Description judge
 * that copy against the time they are given, so they are as fresh as the last Refresh.
 * StateChanges compares it with what the drive kept from the call before and updates its counters,
 * so it belongs after a Refresh, once for each.
 */
#include "watched_drive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "sharegauge.h"
#include "watch_formats.h"
#include "watch_os.h"

namespace watch {
namespace {

// A query that has run longer than the library's period is hung.
constexpr auto HungAfter = std::chrono::seconds(SHAREGAUGE_POLL_PERIOD_SECONDS);

}  // namespace

// Each unit lasts until two of the next are reached, so a short time keeps its detail: 119 gives
// "119 s", 120 gives "2 min", 5400 gives "90 min" and 7200 gives "2 h".
std::string DurationText(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  else if (seconds < 7200)
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%.0f h", seconds / 3600);
  return text;
}

void WatchedDrive::RefreshStatus() {
  // A path the library cannot describe gets a blank status, so that no earlier reading or error
  // lingers as if it were current.
  if (!sharegauge::DescribeDrive(path, status)) status = {};
}

// The order decides. A query past the limit counts as hung even if an earlier reading is still
// there; after that a reading outweighs any error, and `gone` is asked before the error's kind.
// Exactly the limit is not hung yet.
ShareState WatchedDrive::State(Clock::time_point now) const {
  const auto querying = QueryingSeconds(now);
  if (querying && *querying > std::chrono::duration<double>(HungAfter).count()) return ShareState::Hung;
  if (!status.detail.answered) return ShareState::Starting;
  if (!std::isnan(status.reading)) return ShareState::Ok;
  if (status.detail.gone) return ShareState::Gone;
  switch (KindOfError(status.detail.error)) {
    case ErrorKind::Missing:
      return ShareState::Missing;
    case ErrorKind::Denied:
      return ShareState::Denied;
    case ErrorKind::Other:
      break;
  }
  return ShareState::Failing;
}

std::optional<double> WatchedDrive::AgeSeconds(std::chrono::system_clock::time_point now) const {
  if (!HasReading()) return std::nullopt;
  const auto seen =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(status.detail.lastValidUnixMs));
  // To the millisecond: finer would only be noise.
  return std::max(0.0, std::round(std::chrono::duration<double>(now - seen).count() * 1000) / 1000);
}

std::optional<double> WatchedDrive::QueryingSeconds(Clock::time_point now) const {
  if (!status.queryingSince) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(now - *status.queryingSince).count());
}

std::string WatchedDrive::Description(Clock::time_point now) const {
  switch (State(now)) {
    case ShareState::Hung:
      // State gives Hung only if QueryingSeconds has a value, and both get the same `now`, so the
      // optional is not empty here.
      return "hung for " + DurationText(*QueryingSeconds(now));
    case ShareState::Failing:
      return "failing: " + ErrorText(status.detail.error);
    case ShareState::Missing:
      return "missing: no such path";
    case ShareState::Denied:
      return "permission denied";
    case ShareState::Gone:
      return "gone: its share is not mounted";
    case ShareState::Starting:
      return "starting";
    case ShareState::Ok:
      break;
  }
  return ReadOnly() ? "ok, read-only" : "ok";
}

// Keeps the first of equal paths and the order given: b, a, b becomes b, a. Equality is of the
// exact text, so "x" and "x/" remain two.
std::vector<std::string> Distinct(const std::vector<std::string>& paths) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& path : paths)
    if (seen.insert(path).second) distinct.push_back(path);
  return distinct;
}

std::vector<WatchedDrive> StartWatching(const std::vector<std::string>& paths, bool expectNetwork) {
  std::vector<WatchedDrive> drives;
  sharegauge::WantReadOnlyFlags();  // the table, the series and the check show it
  for (const std::string& path : paths) {
    AddNetworkDrive(path.c_str());
    // The reference holds only until the next emplace_back, which may move the vector's elements.
    WatchedDrive& drive = drives.emplace_back();
    drive.path = path;
    drive.expectNetwork = expectNetwork;
  }
  Refresh(drives);
  return drives;
}

// Asks the library directly and leaves the drives' stored status alone. An answer without a
// reading, such as an error, counts too, and an empty list gives true.
bool AllAnswered(const std::vector<WatchedDrive>& drives) {
  return std::all_of(drives.begin(), drives.end(), [](const WatchedDrive& drive) {
    sharegauge::DriveStatus status;
    return sharegauge::DescribeDrive(drive.path, status) && status.detail.answered;
  });
}

void Refresh(std::vector<WatchedDrive>& drives) {
  // Once for all paths: a mount that went away or came shows at once.
  std::vector<std::string> paths;
  for (const WatchedDrive& drive : drives) paths.push_back(drive.path);
  // The result is matched to the drives by index, so `paths` must keep their order and each path
  // needs its own entry.
  const std::vector<Filesystem> filesystems = FilesystemsOf(paths);
  for (std::size_t i = 0; i < drives.size(); ++i) {
    drives[i].filesystem = filesystems[i];
    drives[i].RefreshStatus();
  }
}

namespace {

std::string FilesystemText(const Filesystem& filesystem) {
  return PathText(filesystem.source) + " (" + filesystem.type + ")";
}

}  // namespace

std::vector<StateChange> StateChanges(std::vector<WatchedDrive>& drives, Clock::time_point now) {
  std::vector<StateChange> lines;
  for (WatchedDrive& drive : drives) {
    const ShareState state = drive.State(now);
    const ShareState was = drive.logged;
    // The time since the last call is charged to the state found then: a problem seen at 10 s and
    // over by 15 s adds 5 s. The first call has no earlier time and adds nothing.
    if (drive.judgedAt && IsProblem(was))
      drive.problemSeconds += std::chrono::duration<double>(now - *drive.judgedAt).count();
    drive.judgedAt = now;
    // An empty type neither counts as a change nor overwrites what was seen, so a mount that
    // vanishes and returns unchanged logs nothing, while one back from another source does.
    if (!drive.filesystem.type.empty()) {
      const Filesystem& seen = drive.seenFilesystem;
      if (!seen.type.empty() &&
          (seen.type != drive.filesystem.type || seen.source != drive.filesystem.source)) {
        ++drive.filesystemChanges;
        lines.push_back({PathText(drive.path) + ": now on " + FilesystemText(drive.filesystem) + ", was on " +
                             FilesystemText(seen),
                         false});
      }
      // `seen` refers to this field, so the line naming the old filesystem has to be built before
      // this.
      drive.seenFilesystem = drive.filesystem;
    }
    // Kept while the hang lasts, because once the state has changed the stuck query's length can
    // no longer be asked for.
    if (state == ShareState::Hung) drive.hungSeconds = drive.QueryingSeconds(now).value_or(0);
    // The minute's end: what it did not log, said once.
    if (now - drive.minuteStart >= std::chrono::minutes(1)) {
      if (drive.unloggedThisMinute > 0)
        lines.push_back({PathText(drive.path) + ": flapping: " + std::to_string(drive.unloggedThisMinute) +
                             " more changes of state in a minute, now " + StateName(state),
                         state == ShareState::Ok});
      drive.minuteStart = now;
      drive.loggedThisMinute = drive.unloggedThisMinute = 0;
    }
    if (state == was) continue;
    // Stored before the cases below that log nothing, so the same change is not met again at the
    // next call.
    drive.logged = state;
    // A normal start is neither logged nor counted; Starting to any other state is both.
    if (was == ShareState::Starting && state == ShareState::Ok) continue;
    ++drive.stateChanges;
    // With a limit of 3, five changes in one window would give three lines and leave two for the
    // summary at its end.
    if (drive.loggedThisMinute == ChangesLoggedPerMinute) {
      ++drive.unloggedThisMinute;
      continue;
    }
    ++drive.loggedThisMinute;
    std::string line = PathText(drive.path) + ": " + StateName(was) + " -> " + StateName(state);
    if (state == ShareState::Failing) line += ": " + ErrorText(drive.status.detail.error);
    if (was == ShareState::Hung) line += " (hung for " + DurationText(drive.hungSeconds) + ")";
    // Tested after the count went up, so the last line allowed carries the notice.
    if (drive.loggedThisMinute == ChangesLoggedPerMinute)
      line += "; flapping: further changes this minute are summarised";
    lines.push_back({std::move(line), state == ShareState::Ok});
  }
  return lines;
}

void SayWhatStillHangs(const std::vector<WatchedDrive>& drives, Clock::time_point now) {
  std::string hung;
  for (const auto& drive : drives)
    if (drive.State(now) == ShareState::Hung) hung += (hung.empty() ? "" : ", ") + drive.path;
  if (!hung.empty())
    std::fprintf(stderr,
                 "sharegauge-watch: cleaned up; still hung: %s, whose queries keep the process that made "
                 "them (on Linux, for a FUSE volume, the helper process) until the kernel returns them\n",
                 hung.c_str());
}

}  // namespace watch
