// Which mount point of a mount table (/etc/fstab, /proc/self/mounts) holds
// a path, as the Linux query and sharegauge-watch both ask it.
#pragma once

#include <string_view>

namespace sharegauge {

inline std::string_view WithoutTrailingSlashes(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether the mount point `point` holds the absolute `path`: it is the path
// or a folder above it. Trailing slashes of either are ignored.
inline bool MountPointHolds(std::string_view point, std::string_view path) noexcept {
  point = WithoutTrailingSlashes(point);
  path = WithoutTrailingSlashes(path);
  if (!path.starts_with('/')) return false;
  return point == "/" || path == point || (path.starts_with(point) && path[point.size()] == '/');
}

}  // namespace sharegauge
