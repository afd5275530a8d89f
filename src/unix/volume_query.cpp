#include <fcntl.h>
#include <mntent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>  // ST_RDONLY, which statfs reports too
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem_types.h"
#include "mount_tables.h"
#include "platform.h"
#include "query_helper.h"
#include "sharegauge.h"

namespace sharegauge {
namespace {

// Runs a call that fails with -1 and errno, again while a signal interrupts it.
template <typename Call>
int RetryOnInterrupt(Call call) {
  int result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

bool IsNetworkOrFuseMagic(decltype(statfs::f_type) type) noexcept {
  return KindOfFilesystemMagic(static_cast<std::uint32_t>(type)) != FilesystemKind::Local;
}

// Whether `path` is the root of a mount: statx says so since Linux 5.8; where
// it cannot (older kernels, or a filter that refuses it), ".." of a mount's
// root lies on the volume below, and "/" is its own parent.
bool IsMountRoot(const std::string& path, bool& known) {
  struct statx self;
  if (RetryOnInterrupt([&] { return statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &self); }) ==
          0 &&
      (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    known = true;
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat folder, parent;
  try {
    const std::string up = path + "/..";
    known = RetryOnInterrupt([&] { return stat(path.c_str(), &folder); }) == 0 &&
            RetryOnInterrupt([&] { return stat(up.c_str(), &parent); }) == 0;
  } catch (...) {
    known = false;
  }
  return known && (folder.st_dev != parent.st_dev || folder.st_ino == parent.st_ino);
}

// The mount points of /etc/fstab, each with whether its type is a network
// or FUSE filesystem. Parsed again only when the file changes, which is
// looked at no more than once a period, so that thousands of local folders
// polled every second do not each read it.
struct MountIntents {
  std::mutex mutex;
  std::chrono::steady_clock::time_point lookedAt;
  bool everRead = false;
  struct stat file {};
  std::vector<std::pair<std::string, bool>> points;  // mount point, meant for a network or FUSE one
};
constexpr auto MountIntentsLookedAtEvery = std::chrono::seconds(SHAREGAUGE_POLL_PERIOD_SECONDS);
// Never destroyed: pollers may still ask while the process exits.
MountIntents& Intents = *new MountIntents;
// A fork copies only the forking thread: the lock is held across it, so
// that a child never inherits it held by a poller that is not there.
[[maybe_unused]] const bool IntentsSurviveForks =
    pthread_atfork([] { Intents.mutex.lock(); }, [] { Intents.mutex.unlock(); },
                   [] { Intents.mutex.unlock(); }) == 0;

bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Under intents.mutex: parses /etc/fstab again if it changed.
void ReadFstabIfChanged(MountIntents& intents) {
  const auto now = std::chrono::steady_clock::now();
  if (intents.everRead && now - intents.lookedAt < MountIntentsLookedAtEvery) return;
  intents.lookedAt = now;
  struct stat file {};
  const bool exists = RetryOnInterrupt([&] { return stat("/etc/fstab", &file); }) == 0;
  if (intents.everRead && SameFile(file, intents.file)) return;
  std::vector<std::pair<std::string, bool>> points;
  const auto keep = [&points](std::string_view point, std::string_view type, std::string_view) {
    points.emplace_back(WithoutTrailingSlashes(point), IsNetworkOrFuseNamed(type));
  };
  if (exists && !ForEachMount("/etc/fstab", keep)) return;  // try again at the next look
  intents.points.swap(points);
  intents.file = file;
  intents.everRead = true;
}

// Whether /etc/fstab means `path` to lie on a network or FUSE filesystem:
// the deepest mount point there at or above the path has such a type. Asked
// only when the path answered from a local filesystem, which tells a share
// that failed to mount from a local folder; never touches a share.
bool MeantForNetworkOrFuse(const std::string& path) noexcept {
  if (!path.starts_with('/')) return false;
  try {
    std::lock_guard lock(Intents.mutex);
    ReadFstabIfChanged(Intents);
    const auto* deepest =
        DeepestHolding(Intents.points, path, [](const auto& point) { return std::string_view(point.first); });
    return deepest != nullptr && deepest->second;
  } catch (...) {
    return false;  // out of memory: judged as a local folder, as before the table was read
  }
}

}  // namespace

// statfs brings the read-only flag with the answer.
bool QueryVolumeInProcess(const std::string& path, VolumeMemo& memo, VolumeAnswer& answer) noexcept {
  // By path, holding no descriptor of it: none can leak into a child forked
  // meanwhile and hold the share, and a host out of descriptors still gets
  // its readings (a look at /etc/fstab opens it close-on-exec).
  struct statfs volume;
  if (RetryOnInterrupt([&] { return statfs(path.c_str(), &volume); }) != 0) {
    answer.error = errno;
    memo.valid = false;
    return false;
  }
  // A FUSE mount that does not admit the caller (made by another user
  // without allow_other, or without allow_root for root) answers with
  // success and nothing but its type: a denial, not an empty volume.
  if (static_cast<std::uint32_t>(volume.f_type) == FuseMagic && volume.f_bsize == 0 && volume.f_blocks == 0) {
    answer.error = EACCES;
    memo.valid = false;
    return false;
  }
  answer.networkOrFuse = IsNetworkOrFuseMagic(volume.f_type);
  answer.fuse = KindOfFilesystemMagic(static_cast<std::uint32_t>(volume.f_type)) == FilesystemKind::Fuse;
  if (answer.networkOrFuse) {
    // Any answer of a share is a reading whatever the path is on it: no
    // statx, no look at /etc/fstab, once a second for each share.
    answer.mountRootKnown = false;
    memo.valid = false;
  } else {
    std::uint64_t fsid = 0;
    std::memcpy(&fsid, &volume.f_fsid, std::min(sizeof fsid, sizeof volume.f_fsid));
    // Another volume's facts judge its answer, so they are asked first, and so
    // are a mount's root's (mount roots are few): once its mount goes, the
    // folder left may have the same identity (a bind mount of the same disk,
    // a clone of the volume), and must read no reading at once. A local
    // volume that reports no identity is asked every time. The same folder's
    // volume's, once old, are asked after the answer is stored.
    const bool sameVolume =
        memo.valid && fsid != 0 && memo.fsid == fsid && memo.type == static_cast<std::int64_t>(volume.f_type);
    if (!sameVolume || memo.mountRoot) {
      memo.fsid = fsid;
      memo.type = static_cast<std::int64_t>(volume.f_type);
      memo.valid = true;
      RefreshVolumeMemo(path, memo);
    }
    answer.factsDue = sameVolume && std::chrono::steady_clock::now() - memo.askedAt >= MemoAskedAgainAfter;
    answer.mountRoot = memo.mountRoot;
    answer.mountRootKnown = memo.mountRootKnown;
    answer.meantForNetworkOrFuse = memo.meantForNetworkOrFuse;
  }
  // f_bfree, not f_bavail: the volume's total free space, not the caller's.
  const std::uint64_t blockSize = volume.f_frsize;
  const auto bytes = [blockSize](std::uint64_t blocks) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    return blockSize != 0 && blocks > limit / blockSize ? limit : blocks * blockSize;
  };
  answer.freeBytes = bytes(volume.f_bfree);
  answer.availBytes = bytes(volume.f_bavail);
  answer.totalBytes = bytes(volume.f_blocks);
  answer.files = volume.f_files;
  answer.filesFree = volume.f_ffree;
  answer.readOnly = (volume.f_flags & ST_RDONLY) != 0;
  answer.readOnlyKnown = true;
  return true;
}

void RefreshVolumeMemo(const std::string& path, VolumeMemo& memo) noexcept {
  memo.mountRoot = IsMountRoot(path, memo.mountRootKnown);
  memo.meantForNetworkOrFuse = MeantForNetworkOrFuse(path);
  memo.askedAt = std::chrono::steady_clock::now();
}

bool QueryReadOnly(const std::string& path, bool& readOnly) noexcept {
  struct statfs volume;
  if (RetryOnInterrupt([&] { return statfs(path.c_str(), &volume); }) != 0) return false;
  readOnly = (volume.f_flags & ST_RDONLY) != 0;
  return true;
}

}  // namespace sharegauge
