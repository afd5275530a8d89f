// Mount tables (/etc/fstab, /proc/self/mounts), read and searched alike by
// the Linux query and by sharegauge-watch: their entries, and which mount
// point holds a path.
#pragma once

#include <mntent.h>

#include <cstdio>
#include <string_view>
#include <vector>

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

// Calls each(point, type, source) for every entry of the mount table `file`,
// in order (getmntent decodes the octal escapes of spaces and the like).
// False if the file cannot be opened. What `each` throws leaves here, with
// the file closed.
template <typename Each>
bool ForEachMount(const char* file, Each&& each) {
  // On the heap: a page-sized buffer in a poller's frame would push every
  // call below a poll one page further down its stack, for good.
  std::vector<char> buffer(4096);
  FILE* table = setmntent(file, "re");
  if (table == nullptr) return false;
  mntent entry;
  try {
    while (getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr)
      each(std::string_view(entry.mnt_dir), std::string_view(entry.mnt_type),
           std::string_view(entry.mnt_fsname));
  } catch (...) {
    endmntent(table);
    throw;
  }
  endmntent(table);
  return true;
}

// The mount of `mounts` whose point (pointOf(mount)) is the deepest holding
// the absolute `path`, the last of equals (a mount stacked on another), or
// null if none holds it.
template <typename Mount, typename PointOf>
const Mount* DeepestHolding(const std::vector<Mount>& mounts, std::string_view path, PointOf pointOf) {
  const Mount* deepest = nullptr;
  std::size_t depth = 0;
  for (const Mount& mount : mounts) {
    const std::string_view point = pointOf(mount);
    if (MountPointHolds(point, path) && (deepest == nullptr || point.size() >= depth)) {
      deepest = &mount;
      depth = point.size();
    }
  }
  return deepest;
}

}  // namespace sharegauge
