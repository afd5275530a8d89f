// Paths as hosts register them: 30 to 49 bytes with long shared prefixes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline std::vector<std::string> SharePaths(int count) {
  static const char* const tails[] = {"", "archive\\", "department\\finance\\", "users\\"};
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "\\\\fileserver%02d\\projects-%05d\\%s", i % 20, i, tails[i % 4]);
    paths.emplace_back(path);
  }
  return paths;
}

// The same paths in a fixed random order, so that reads do not walk the map in order.
inline std::vector<std::string> Shuffled(std::vector<std::string> paths) {
  std::shuffle(paths.begin(), paths.end(), std::mt19937(42));
  return paths;
}

}  // namespace bench
