#include "platform.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "drive_poller.h"

namespace sharegauge {
namespace {

void* RunPoller(void* argument) {
  // Named so that a host's thread list says whose threads these are.
  pthread_setname_np(pthread_self(), "sharegauge");
  std::string* owned = static_cast<std::string*>(argument);
  std::string path = std::move(*owned);
  delete owned;
  PollNetworkDrive(std::move(path));
  return nullptr;
}

}  // namespace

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
  std::string* owned = nullptr;
  try {
    owned = new std::string(path);
  } catch (...) {
    return false;
  }
  // Pollers need little stack. The default 8 MiB each would commit 80 GiB
  // for 10,000 paths, which a host under strict overcommit cannot have.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, RunPoller, owned);
  pthread_attr_destroy(&attributes);
  if (started != 0) delete owned;
  return started == 0;
}

}  // namespace sharegauge
