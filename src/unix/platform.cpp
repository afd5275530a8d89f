#include "platform.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "drive_poller.h"

namespace sharegauge {

bool QueryFreeBytes(const std::string& path, std::uint64_t& freeBytes) noexcept {
  struct statvfs volume;
  int result;
  do {
    result = statvfs(path.c_str(), &volume);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  // f_bfree, not f_bavail: the volume's total free space, not the caller's.
  const std::uint64_t blocks = volume.f_bfree;
  const std::uint64_t blockSize = volume.f_frsize;
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  freeBytes = blockSize != 0 && blocks > limit / blockSize ? limit : blocks * blockSize;
  return true;
}

bool StartPoller(const std::string& path) noexcept {
  // The shared object is linked with -z nodelete, so a poller's code stays
  // mapped after the host's dlclose.
  try {
    std::thread(
        [](std::string owned) {
          // Named so that a host's thread list says whose threads these are.
          pthread_setname_np(pthread_self(), "sharegauge");
          PollNetworkDrive(std::move(owned));
        },
        path)
        .detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace sharegauge
