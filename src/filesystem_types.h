// Network filesystems, by the type names of the mount tables (fstab,
// mountinfo), FUSE ones among them: shared by the Linux query and
// sharegauge-watch, which finds network volumes by them.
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

}  // namespace sharegauge
