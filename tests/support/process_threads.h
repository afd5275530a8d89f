// How many threads this process has now (Linux).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The kernel's own count, from /proc/self/status: one short read whatever
// the count, where a listing of /proc/self/task takes a quarter of a second
// at 100,000 threads and so would blur a wait for them to end.
inline int ProcessThreads() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  int count = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "Threads:", 8) == 0) {
      count = std::atoi(line + 8);
      break;
    }
  std::fclose(status);
  return count;
}
