#include "watched_drive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "filesystem_types.h"
#include "path_text.h"
#include "sharegauge.h"
#include "volumes.h"

namespace watch {

namespace {

// A query's time, to a tenth of a second: "1.8 s".
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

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
  if (!sharegauge::DescribeDrive(path, status)) status = {};
}

ShareState WatchedDrive::State(Clock::time_point now) const {
  const auto querying = QueryingSeconds(now);
  if (querying && *querying > hungAfterSeconds) return ShareState::Hung;
  if (!status.detail.answered) return ShareState::Starting;
  if (ShareNotMounted()) return ShareState::Gone;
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

bool WatchedDrive::ShareNotMounted() const {
  if (!expectNetwork || filesystem->type.empty()) return false;
  // A reading served now that came before the share was mounted is of the folder below.
  return !sharegauge::IsNetworkOrFuseNamed(filesystem->type) ||
         (!std::isnan(status.reading) && status.detail.lastValidUnixMs < filesystemSinceUnixMs);
}

std::string WatchedDrive::Description(Clock::time_point now) const {
  // Where the FUSE query helper could not serve, the query ran in this
  // process, whose thread a hung share then holds: said beside any state.
  std::string helper;
  if (const char* const why = status.detail.helperFailure; why != nullptr) {
    const std::string_view said = why;
    const int number = status.detail.helperFailureNumber;
    helper = "; queried in this process, since " + std::string(said);
    if (number != 0)  // a signal's or an exit status's number, else an errno
      helper += said.ends_with("signal") || said.ends_with("status") ? " " + std::to_string(number)
                                                                     : ": " + ErrorText(number);
  }
  return StateDescription(now) + helper;
}

std::string WatchedDrive::StateDescription(Clock::time_point now) const {
  switch (State(now)) {
    case ShareState::Hung:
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
  std::string text = ReadOnly() ? "ok, read-only" : "ok";
  // A fact of its own: the reading is there, a question asked after it is late.
  if (const auto apart = status.askingApartSince;
      apart && std::chrono::duration<double>(now - *apart).count() > hungAfterSeconds)
    text += ", a query beside its reading hung for " +
            DurationText(std::chrono::duration<double>(now - *apart).count());
  // Slow, not hung: how long its queries take, or how long this one has waited.
  const auto querying = QueryingSeconds(now);
  if (querying && *querying > SlowAfterSeconds)
    text += ", slow: waiting " + DurationText(*querying);
  else if (status.detail.lastQuerySeconds > SlowAfterSeconds)
    text += ", slow: " + SecondsText(status.detail.lastQuerySeconds) + " a query";
  return text;
}

std::vector<std::string> Distinct(const std::vector<std::string>& paths) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen;  // views of `paths`: no second copy of each
  seen.reserve(paths.size());
  for (const auto& path : paths)
    if (seen.insert(path).second) distinct.push_back(path);
  return distinct;
}

std::vector<WatchedDrive> StartWatching(std::vector<std::string> paths, bool expectNetwork,
                                        double hungAfterSeconds) {
  std::vector<WatchedDrive> drives;
  drives.reserve(paths.size());
  sharegauge::WantReadOnlyFlags();  // the table, the series and the check show it
  for (std::string& path : paths) {
    AddNetworkDrive(path.c_str());
    WatchedDrive& drive = drives.emplace_back();
    drive.path = std::move(path);
    drive.expectNetwork = expectNetwork;
    drive.hungAfterSeconds = hungAfterSeconds;
  }
  Refresh(drives);
  return drives;
}

void KeepCounts(const std::vector<WatchedDrive>& from, std::vector<WatchedDrive>& to) {
  std::unordered_map<std::string_view, const WatchedDrive*> earlier;  // each path once: distinct
  earlier.reserve(from.size());
  for (const WatchedDrive& drive : from) earlier.emplace(drive.path, &drive);
  for (WatchedDrive& drive : to) {
    const auto found = earlier.find(drive.path);
    if (found == earlier.end()) continue;
    const WatchedDrive* const kept = found->second;
    drive.logged = kept->logged;
    drive.hungSeconds = kept->hungSeconds;
    drive.stateChanges = kept->stateChanges;
    drive.problemSeconds = kept->problemSeconds;
    drive.filesystemChanges = kept->filesystemChanges;
    drive.judgedAt = kept->judgedAt;
    drive.seenFilesystem = kept->seenFilesystem;
    drive.minuteStart = kept->minuteStart;
    drive.loggedThisMinute = kept->loggedThisMinute;
    drive.unloggedThisMinute = kept->unloggedThisMinute;
  }
}

bool AllAnswered(const std::vector<WatchedDrive>& drives) {
  return std::all_of(drives.begin(), drives.end(), [](const WatchedDrive& drive) {
    sharegauge::DriveStatus status;
    return sharegauge::DescribeDrive(drive.path, status) && status.detail.answered;
  });
}

void Refresh(std::vector<WatchedDrive>& drives) {
  if (drives.empty()) return;
  // Once for all paths: a mount that went away or came shows at once. Each
  // path is looked up again only in a table that changed.
  const auto table = ReadMountTable(drives.front().mountTable);
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  FilesystemLookups run;
  for (WatchedDrive& drive : drives) {
    if (drive.mountTable != table) {
      SharedFilesystem filesystem = FilesystemHolding(*table, drive.path, run);
      if (drive.filesystemSinceUnixMs >= 0 &&
          (filesystem->type != drive.filesystem->type || filesystem->source != drive.filesystem->source))
        drive.filesystemSinceUnixMs = nowMs;
      if (drive.filesystemSinceUnixMs < 0) drive.filesystemSinceUnixMs = 0;  // the first look: no reading yet
      drive.filesystem = std::move(filesystem);
      drive.mountTable = table;
    }
  }
  sharegauge::DescribeDrives(
      drives.size(), [&](std::size_t i) -> std::string_view { return drives[i].path; },
      [&](std::size_t i) -> sharegauge::DriveStatus& { return drives[i].status; });
}

namespace {

// "server:/export (nfs4)"; with the mount's ID where `other` says the same.
std::string FilesystemText(const Filesystem& filesystem, const Filesystem& other) {
  const bool alike = filesystem.type == other.type && filesystem.source == other.source;
  return PathText(filesystem.source) + " (" + filesystem.type +
         (alike ? ", mount " + std::to_string(filesystem.mountId) : "") + ")";
}

}  // namespace

std::vector<StateChange> StateChanges(std::vector<WatchedDrive>& drives, Clock::time_point now) {
  std::vector<StateChange> lines;
  for (WatchedDrive& drive : drives) {
    const ShareState state = drive.State(now);
    const ShareState was = drive.logged;
    if (drive.judgedAt && IsProblem(was))
      drive.problemSeconds += std::chrono::duration<double>(now - *drive.judgedAt).count();
    drive.judgedAt = now;
    if (!drive.filesystem->type.empty() && drive.seenFilesystem != drive.filesystem) {
      const Filesystem& seen = *drive.seenFilesystem;
      const Filesystem& current = *drive.filesystem;
      // By the mount's identity: a volume mounted over another of the same
      // type and source is another volume too.
      if (!seen.type.empty() &&
          (seen.type != current.type || seen.source != current.source || seen.mountId != current.mountId)) {
        ++drive.filesystemChanges;
        lines.push_back({PathText(drive.path) + ": now on " + FilesystemText(current, seen) + ", was on " +
                             FilesystemText(seen, current),
                         false});
      }
      drive.seenFilesystem = drive.filesystem;
    }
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
    // Registered again after it was judged: nothing new until it answers.
    if (state == was || state == ShareState::Starting) continue;
    drive.logged = state;
    if (was == ShareState::Starting) {
      if (state == ShareState::Ok) continue;  // the normal start
    } else {
      ++drive.stateChanges;
    }
    if (drive.loggedThisMinute == ChangesLoggedPerMinute) {
      ++drive.unloggedThisMinute;
      continue;
    }
    ++drive.loggedThisMinute;
    std::string line = PathText(drive.path) + ": " + StateName(was) + " -> " + StateName(state);
    if (state == ShareState::Failing) line += ": " + ErrorText(drive.status.detail.error);
    if (was == ShareState::Hung) line += " (hung for " + DurationText(drive.hungSeconds) + ")";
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
