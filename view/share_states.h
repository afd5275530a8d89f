// The states a watched path can be in: one table that the watcher's table,
// its JSON, its textfile series and its Nagios check all read.
#pragma once

#include <string_view>

namespace watch {

// Each host's default of its hung threshold (WatchedDrive::hungAfterSeconds):
// a share that takes a few seconds a query is slow, and one whose query has
// waited this long is hung.
inline constexpr double DefaultHungAfterSeconds = 5;

// In the order a table lists problems first: what needs a look now (a hang,
// a failure, a share gone) before a path that may only be misspelt.
enum class ShareState { Hung, Failing, Gone, Denied, Missing, Starting, Ok };

struct ShareStateInfo {
  ShareState state;
  std::string_view name;
  bool problem;  // counted and listed first: neither ok nor starting
  bool down;     // no reading and none is coming: the query failed, or answered from where the share is not
  const char* colour;  // the terminal's: green, yellow while it may still come right, red
};

inline constexpr const char *Green = "\x1b[32m", *Yellow = "\x1b[33m", *Red = "\x1b[31m";

// In the order of the states' numbers (collectd's sharegauge_state gauge:
// ok 0, starting 1, ...) and of every list that names them all.
inline constexpr ShareStateInfo ShareStates[] = {
    {ShareState::Ok, "ok", false, false, Green},
    {ShareState::Starting, "starting", false, false, Yellow},
    {ShareState::Hung, "hung", true, false, Yellow},
    {ShareState::Failing, "failing", true, true, Red},
    {ShareState::Missing, "missing", true, true, Red},
    {ShareState::Denied, "denied", true, true, Red},
    {ShareState::Gone, "gone", true, true, Red},
};

constexpr const ShareStateInfo& InfoOf(ShareState state) noexcept {
  for (const ShareStateInfo& each : ShareStates)
    if (each.state == state) return each;
  return ShareStates[3];  // failing: unreachable, every state is listed
}
// The state named `name` (as the textfile writes it), or null.
constexpr const ShareStateInfo* InfoNamed(std::string_view name) noexcept {
  for (const ShareStateInfo& each : ShareStates)
    if (each.name == name) return &each;
  return nullptr;
}

}  // namespace watch
