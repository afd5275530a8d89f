// What the mount tables (/etc/fstab, /proc/self/mounts) say, read the same
// way by the Linux query and by sharegauge-watch: network filesystems by
// their type names, FUSE ones among them, and which mount point holds a path.
#pragma once

#include <string_view>

namespace sharegauge {

inline bool IsNetworkFilesystemType(std::string_view type) noexcept {
  constexpr std::string_view Types[] = {
      "nfs",         "nfs4",        "cifs",      "smb3",        "smbfs",
      "9p",          "afs",         "ceph",      "ncpfs",       "coda",
      "lustre",      "glusterfs",   "gfs2",      "ocfs2",       "beegfs",
      "gpfs",        "davfs",       "sshfs",     "fuse.sshfs",  "fuse.glusterfs",
      "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "fuse.cephfs", "fuse.gcsfuse"};
  for (std::string_view each : Types)
    if (type == each) return true;
  return false;
}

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
