// A free-space query that tests drive per path, linked in place of the OS's,
// beside the counted thread start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "counted_threads.h"
#include "wait_until.h"

namespace fake {

using Clock = std::chrono::steady_clock;

// What kind of volume answers: the root of a mount, a network or FUSE one;
// its read-only flag, which the answer brings (as on Linux) or, with
// `readOnlyApart`, a query of its own (QueryReadOnly, as on Windows); with
// `factsDue`, answers whose memo is due to be asked again (RefreshVolumeMemo,
// as on Linux every 30 s).
struct Volume {
  bool mountRoot = false;
  bool networkOrFuse = false;
  bool meantForNetworkOrFuse = false;
  bool readOnly = false;
  bool readOnlyApart = false;
  bool factsDue = false;
};
// Queries of the path answer `freeBytes`, each after `delay`.
void Answer(const std::string& path, std::uint64_t freeBytes, const Volume& volume = {},
            std::chrono::milliseconds delay = {});
void Fail(const std::string& path);  // also what a path never configured does
// Queries of the path block until the path is answered, failed or reset.
void Block(const std::string& path);
// Lets the queries blocked right now return `freeBytes`; later ones block.
void ReleaseBlocked(const std::string& path, std::uint64_t freeBytes);
// What is asked of the path apart from its queries (its read-only flag, its
// memo) blocks until ReleaseAskedApart or Reset.
void BlockAskedApart(const std::string& path);
void ReleaseAskedApart(const std::string& path);
// Forgets every setting and lets every blocked query return (failed), and
// resets the thread counts.
void Reset();

int QueriesStarted(const std::string& path);
int QueriesBlocked(const std::string& path);         // inside a block right now
int QueriesAskingReadOnly(const std::string& path);  // of the flag alone, started
int MemoRefreshes(const std::string& path);          // started
int AskedApartBlocked(const std::string& path);      // inside BlockAskedApart's block right now
std::vector<Clock::time_point> QueryTimes(const std::string& path);
// Whether a query of the path has ever answered this byte count.
bool Answered(const std::string& path, std::uint64_t freeBytes);

}  // namespace fake
