// The filesystems whose volume lives elsewhere, in one table that every
// view reads: the Linux query by the magic number statfs gives, /etc/fstab
// and the mount table by type name (sharegauge-watch, its check). A FUSE
// filesystem is always one of them, whatever its name after "fuse.".
#pragma once

#include <cstdint>
#include <string_view>

namespace sharegauge {

enum class FilesystemKind { Local, Network, Fuse };

struct FilesystemType {
  std::string_view name;  // as /etc/fstab and /proc/self/mounts write it
  std::uint32_t magic;    // statfs's f_type for it
  FilesystemKind kind;
};

inline constexpr std::uint32_t FuseMagic = 0x65735546;

// A name may come with more than one magic (CIFS and SMB2 by dialect, two
// AFS clients), and FUSE filesystems share one.
inline constexpr FilesystemType NetworkFilesystemTypes[] = {
    {"nfs", 0x6969, FilesystemKind::Network},
    {"nfs4", 0x6969, FilesystemKind::Network},
    {"cifs", 0xFF534D42, FilesystemKind::Network},
    {"cifs", 0xFE534D42, FilesystemKind::Network},
    {"smb3", 0xFE534D42, FilesystemKind::Network},
    {"smb3", 0xFF534D42, FilesystemKind::Network},
    {"smbfs", 0x517B, FilesystemKind::Network},
    {"9p", 0x01021997, FilesystemKind::Network},
    {"afs", 0x5346414F, FilesystemKind::Network},
    {"afs", 0x6B414653, FilesystemKind::Network},
    {"ceph", 0x00C36400, FilesystemKind::Network},
    {"ncpfs", 0x564C, FilesystemKind::Network},
    {"coda", 0x73757245, FilesystemKind::Network},
    {"lustre", 0x0BD00BD0, FilesystemKind::Network},
    {"gfs2", 0x01161970, FilesystemKind::Network},
    {"ocfs2", 0x7461636F, FilesystemKind::Network},
    {"beegfs", 0x19830326, FilesystemKind::Network},
    {"gpfs", 0x47504653, FilesystemKind::Network},
    {"fuse", FuseMagic, FilesystemKind::Fuse},
    {"fuseblk", FuseMagic, FilesystemKind::Fuse},
    // /etc/fstab's names for FUSE filesystems mounted by a helper; the mount
    // table then says fuse.NAME.
    {"sshfs", FuseMagic, FilesystemKind::Fuse},
    {"glusterfs", FuseMagic, FilesystemKind::Fuse},
    {"davfs", FuseMagic, FilesystemKind::Fuse},
};

// The kind of a filesystem by its type name.
constexpr FilesystemKind KindOfFilesystemNamed(std::string_view name) noexcept {
  if (name.starts_with("fuse.")) return FilesystemKind::Fuse;
  for (const FilesystemType& each : NetworkFilesystemTypes)
    if (each.name == name) return each.kind;
  return FilesystemKind::Local;
}

// The kind of a filesystem by statfs's magic number.
constexpr FilesystemKind KindOfFilesystemMagic(std::uint32_t magic) noexcept {
  for (const FilesystemType& each : NetworkFilesystemTypes)
    if (each.magic == magic) return each.kind;
  return FilesystemKind::Local;
}

constexpr bool IsNetworkOrFuseNamed(std::string_view name) noexcept {
  return KindOfFilesystemNamed(name) != FilesystemKind::Local;
}

}  // namespace sharegauge
