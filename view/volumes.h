// What the view of a path needs from the operating system: the volumes to
// watch and what the mount table says holds a path, read without touching
// any share, and what a failed query's error says. unix/volumes.cpp and
// win/volumes.cpp implement it each for its system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace watch {

// The network volumes and the FUSE ones (an sshfs share, a local FUSE
// filesystem alike), each mount point once; Windows' network drives.
std::vector<std::string> NetworkOrFuseVolumes();
std::string RootVolume();  // what to watch when there is no network volume

struct Filesystem {
  std::string type, source;  // from the mount table; empty where unknown
  // The mount's identity (Linux: its ID in /proc/self/mountinfo), which
  // another mount has even with the same type and source; 0 where unknown.
  std::uint64_t mountId = 0;
  // The volume's own read-only flag (its superblock's), where the mount
  // table says it: a read-only bind, or a service's read-only view of the
  // system, leaves it alone.
  std::optional<bool> readOnly;
  std::string point;  // where it is mounted
};
// A filesystem as many paths share it: one object for each mount of a
// reading of the mount table, never null (UnknownFilesystem where the table
// names none), never changed once made.
using SharedFilesystem = std::shared_ptr<const Filesystem>;
inline const SharedFilesystem& UnknownFilesystem() {
  static const SharedFilesystem unknown = std::make_shared<const Filesystem>();
  return unknown;
}

// The mount table as one reading found it, and which of its mounts holds a
// path; read without touching any share (Linux: /proc/self/mountinfo;
// elsewhere it names no mount).
struct MountTable;
// The mount table now; `last` (or null) is returned as it is where the
// table is the same as when `last` was read, so that what was looked up in
// it still holds.
std::shared_ptr<const MountTable> ReadMountTable(const std::shared_ptr<const MountTable>& last);
// A run of lookups in one reading of the mount table. A path that is no
// mount's point is on the filesystem of its folder, which a run finds once
// for paths of one folder that come one after another (the folders of
// thousands of shares side by side); it serves one table only.
struct FilesystemLookups {
  const MountTable* table = nullptr;
  std::string folder;  // the last such path's folder, and what holds it
  SharedFilesystem filesystem;
};
// The filesystem that `table` says holds `path`: the last mount at the
// deepest point holding it, the one on top.
SharedFilesystem FilesystemHolding(const MountTable& table, const std::string& path, FilesystemLookups& run);

// The filesystem that the mount table says holds each path, from one
// reading of it.
std::vector<SharedFilesystem> FilesystemsOf(const std::vector<std::string>& paths);
// Every mount of the table, each point once with the mount on top, in mount
// order; read as FilesystemsOf reads it (elsewhere than Linux: none).
std::vector<Filesystem> MountedFilesystems();

// What a failed query's error (errno, or the Windows error) says of the path.
enum class ErrorKind { Missing, Denied, Other };
ErrorKind KindOfError(int error);
std::string ErrorText(int error);

}  // namespace watch
