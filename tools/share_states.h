// The states a watched path can be in: one table that the watcher's table,
// its JSON, its textfile series and its Nagios check all read.
#pragma once

#include <string_view>

namespace watch {

// In the order a table lists problems first: what needs a look now (a hang,
// a failure, a share gone) before a path that may only be misspelt.
enum class ShareState { Hung, Failing, Gone, Denied, Missing, Starting, Ok };

struct ShareStateInfo {
  ShareState state;
  std::string_view name;
  bool problem;  // counted and listed first: neither ok nor starting
  bool down;     // no reading and none is coming: the query failed, or answered from where the share is not
};

// In the order of the textfile's sharegauge_state series.
inline constexpr ShareStateInfo ShareStates[] = {
    {ShareState::Ok, "ok", false, false},         {ShareState::Starting, "starting", false, false},
    {ShareState::Hung, "hung", true, false},      {ShareState::Failing, "failing", true, true},
    {ShareState::Missing, "missing", true, true}, {ShareState::Denied, "denied", true, true},
    {ShareState::Gone, "gone", true, true},
};

constexpr const ShareStateInfo& InfoOf(ShareState state) noexcept {
  for (const ShareStateInfo& each : ShareStates)
    if (each.state == state) return each;
  return ShareStates[3];  // failing: unreachable, every state is listed
}
// The state named `name` (as the textfile writes it), or null.
constexpr const ShareStateInfo* StateNamed(std::string_view name) noexcept {
  for (const ShareStateInfo& each : ShareStates)
    if (each.name == name) return &each;
  return nullptr;
}

}  // namespace watch
