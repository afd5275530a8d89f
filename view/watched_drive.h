// A path as sharegauge-watch follows it: the library's own view of the path
// (the last valid answer's sizes and when it came, the running query's
// start, the latest failure), its filesystem from the mount table, and the
// state that they make.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive_status.h"
#include "share_states.h"
#include "volumes.h"

namespace watch {

using Clock = std::chrono::steady_clock;

inline const char* StateName(ShareState state) { return InfoOf(state).name.data(); }  // "ok", "starting", ...
inline bool IsProblem(ShareState state) { return InfoOf(state).problem; }

// A span as the table shows it, in one unit: "45 s", "4 min", "3 h".
std::string DurationText(double seconds);

// A query that takes longer than the library's period is slow: the host
// says how long it takes, while the path stays ok.
inline constexpr double SlowAfterSeconds = SHAREGAUGE_POLL_PERIOD_SECONDS;

struct WatchedDrive {
  std::string path;
  sharegauge::DriveStatus status;
  // What the mount table says of it at the latest refresh, and the reading
  // of the table that said it (Refresh looks again once the table changed).
  SharedFilesystem filesystem = UnknownFilesystem();
  std::shared_ptr<const MountTable> mountTable;
  // When the mount table last gave it another filesystem (system clock, ms;
  // -1 for never): a reading from before is of the volume that was there.
  std::int64_t filesystemSinceUnixMs = -1;
  // The host's one threshold: a query that has waited longer is hung, and
  // until then the last reading is served. Each host sets its own.
  double hungAfterSeconds = DefaultHungAfterSeconds;
  bool expectNetwork = false;  // meant to be a share: a local folder there is a fault
  // The state StateChanges last judged it in (said or not: a first "ok" and
  // a flapping share's changes are not), and how long its running hang has lasted.
  ShareState logged = ShareState::Starting;
  double hungSeconds = 0;
  // Counted by StateChanges since the watching began, for rules that see
  // what happens between their scrapes: changes of state (the first from
  // starting aside), seconds in a problem state (hung, failing, ...), and
  // changes of the volume that holds the path.
  std::uint64_t stateChanges = 0;
  double problemSeconds = 0;
  std::uint64_t filesystemChanges = 0;
  // StateChanges' own: when it last judged the drive, the filesystem it
  // last saw, and this minute's logged and unlogged changes (a flapping
  // share is summarised, not logged at every change).
  std::optional<Clock::time_point> judgedAt;
  SharedFilesystem seenFilesystem = UnknownFilesystem();
  Clock::time_point minuteStart{};
  int loggedThisMinute = 0, unloggedThisMinute = 0;

  // Takes its status from the library now: an empty one where the path is
  // not registered (a clean-up came between).
  void RefreshStatus();
  ShareState State(Clock::time_point now) const;
  // Up while the latest query brought a valid reading and none hangs.
  bool Up(Clock::time_point now) const { return State(now) == ShareState::Ok; }
  bool HasReading() const { return status.detail.lastValidUnixMs >= 0; }
  // The volume's read-only flag: its own where the mount table says it
  // (Linux), else that of the last valid answer.
  bool ReadOnly() const { return filesystem->readOnly.value_or(status.detail.readOnly); }
  // Seconds since the last valid answer; none before the first.
  std::optional<double> AgeSeconds(std::chrono::system_clock::time_point now) const;
  // How long the running query has taken; none between queries.
  std::optional<double> QueryingSeconds(Clock::time_point now) const;
  // Whether it is meant to be a share and the mount table puts it on a
  // local filesystem, or the reading it would serve predates the share's
  // mount: its share is not mounted, and the path is gone.
  bool ShareNotMounted() const;
  // The state with what explains it: "hung for 12 s", "failing: Connection
  // timed out", "permission denied", "ok, read-only", "ok, slow: 1.8 s a
  // query", ...; and, where the helper that queries FUSE volumes could not
  // serve, why ("ok; queried in this process, since the helper program was
  // not found").
  std::string Description(Clock::time_point now) const;
  // The description of the state alone.
  std::string StateDescription(Clock::time_point now) const;
};

// Each path once, in the order given.
std::vector<std::string> Distinct(const std::vector<std::string>& paths);

// Registers each of the distinct `paths` with the library and returns the
// drives to follow; `expectNetwork`: each is meant to be a network share;
// `hungAfterSeconds`: the host's hung threshold.
std::vector<WatchedDrive> StartWatching(std::vector<std::string> paths, bool expectNetwork,
                                        double hungAfterSeconds);

// The counters and the logged state of each drive of `from` that `to`
// watches again (a reload that re-registered the paths), so that what they
// count since the watching began goes on.
void KeepCounts(const std::vector<WatchedDrive>& from, std::vector<WatchedDrive>& to);

// Whether every drive has answered since it was registered.
bool AllAnswered(const std::vector<WatchedDrive>& drives);

// Takes each drive's status from the library, and its filesystem from the
// mount table as it is now; never touches a share.
void Refresh(std::vector<WatchedDrive>& drives);

// One line for each drive whose state changed since the last call: the
// path, from and to, the error, how long it was hung. The first state a
// path leaves "starting" for is not counted as a change, and is logged
// only when it is not "ok"; a path registered again (a reload) that was
// judged before keeps its state until it answers again. Past
// ChangesLoggedPerMinute in a minute, a drive's changes are summarised at
// the minute's end instead. A drive whose volume changed (another one
// mounted over it, or its share gone from under it) gets a line too. Also
// keeps each drive's counters up.
inline constexpr int ChangesLoggedPerMinute = 4;
struct StateChange {
  std::string line;
  bool toOk;  // a recovery, not a new problem
};
std::vector<StateChange> StateChanges(std::vector<WatchedDrive>& drives, Clock::time_point now);

// On stderr, the paths whose query still hangs: the kernel keeps the process
// until each returns.
void SayWhatStillHangs(const std::vector<WatchedDrive>& drives, Clock::time_point now);

}  // namespace watch
