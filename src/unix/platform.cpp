#include "platform.h"
#include "unix/futex_hash.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace sharegauge {
namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
};

void* RunThread(void* start) {
  // Named so that a host's thread list says whose threads these are.
  pthread_setname_np(pthread_self(), "sharegauge");
  const ThreadStart run = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  run.entry(run.argument);
  return nullptr;
}

// Runs a call that fails with -1 and errno, again while a signal interrupts it.
template <typename Call>
int RetryOnInterrupt(Call call) {
  int result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace

bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  // One descriptor for every look, so that all see the same folder even if a
  // mount comes or goes meanwhile. O_PATH opens without reading anything.
  const int folder = RetryOnInterrupt([&] { return open(path.c_str(), O_PATH | O_CLOEXEC); });
  if (folder < 0) return false;
  struct statvfs volume;
  struct statx self;
  bool answered = RetryOnInterrupt([&] { return fstatvfs(folder, &volume); }) == 0 &&
                  RetryOnInterrupt([&] {
                    return statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &self);
                  }) == 0;
  if (answered && (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    answer.mountRoot = (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else if (answered) {
    // Kernels before 5.8 do not say: ".." of a mount's root lies on the
    // volume below, and "/" is its own parent.
    struct stat parent;
    answered = RetryOnInterrupt([&] { return fstatat(folder, "..", &parent, 0); }) == 0;
    answer.mountRoot = makedev(self.stx_dev_major, self.stx_dev_minor) != parent.st_dev ||
                       self.stx_ino == parent.st_ino;
  }
  close(folder);
  if (!answered) return false;
  // f_bfree, not f_bavail: the volume's total free space, not the caller's.
  const std::uint64_t blocks = volume.f_bfree;
  const std::uint64_t blockSize = volume.f_frsize;
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  answer.freeBytes = blockSize != 0 && blocks > limit / blockSize ? limit : blocks * blockSize;
  return true;
}

bool StartThread(void (*entry)(void*), void* argument) noexcept {
  // The shared object is linked with -z nodelete, so a thread's code stays
  // mapped after the host's dlclose.
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument};
  if (start == nullptr) return false;
  // Pollers need little stack. The default 8 MiB each would commit 80 GiB
  // for 10,000 paths, which a host under strict overcommit cannot have.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete start;
    return false;
  }
  SpreadFutexesForManyPollers();
  return true;
}

void WatchForks(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept {
  pthread_atfork(prepare, inParent, inChild);
}

}  // namespace sharegauge
