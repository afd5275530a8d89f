// The OS layer for the benchmarks: a query that answers at once (so what is
// measured is the library, not a disk), one path that can be made to hang,
// and a count of the poller threads still running.
#pragma once

#include <string>

namespace bench {

constexpr double AnsweredGiB = 100.0;
void HangPath(const std::string& path);  // its queries block until ReleaseHang
void ReleaseHang();
int LivePollers();
long QueriesAnswered();

}  // namespace bench
