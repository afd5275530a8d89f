// The benchmarks' free-space query, linked in place of the OS's: it answers
// at once (so what is measured is the library, not a disk), and one path
// can be made to hang. Threads are started by the tests' counted start and
// the rest is the real OS layer, so waits and memory are what a host gets.
#pragma once

#include <string>

#include "counted_threads.h"

namespace bench {

constexpr double AnsweredGiB = 100.0;
void HangPath(const std::string& path);  // its queries block until ReleaseHang
void ReleaseHang();
long QueriesAnswered();

}  // namespace bench
