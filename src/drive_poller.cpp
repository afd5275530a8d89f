#include "drive_poller.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "drive_space_table.h"
#include "platform.h"

namespace sharegauge {
namespace {

constexpr auto PollPeriod = std::chrono::seconds(1);

double QueryReading(const std::string& path) noexcept {
  std::uint64_t freeBytes = 0;
  return QueryFreeBytes(path, freeBytes) ? ReadingFromBytes(freeBytes) : NoReading;
}

// One poller's life. Returns once the path is no longer registered; the
// slot is erased by the caller under the same lock that saw that.
void PollWhileRegistered(DriveSpaceState& state, const std::string& path,
                         std::unique_lock<std::mutex>& lock) {
  const std::string_view key(path);
  const auto slot = state.Pollers.find(key);
  while (state.DriveSpaceTable.contains(key)) {
    slot->second.rescan = false;
    lock.unlock();
    const double reading = QueryReading(path);
    lock.lock();
    const auto entry = state.DriveSpaceTable.find(key);
    if (entry == state.DriveSpaceTable.end()) return;  // cleaned up meanwhile
    entry->second = reading;
    const auto due = std::chrono::steady_clock::now() + PollPeriod;
    state.PollerWakeup.wait_until(lock, due, [&] { return slot->second.rescan; });
  }
}

}  // namespace

void PollNetworkDrive(std::string path) noexcept {
  DriveSpaceState& state = DriveSpace();
  // The mutex and condition variable throw only on broken invariants; even
  // then a poller must not end the host process, so it retries a cycle later.
  for (;;) {
    try {
      std::unique_lock lock(state.DriveSpaceMutex);
      PollWhileRegistered(state, path, lock);
      state.Pollers.erase(path);
      return;
    } catch (...) {
      std::this_thread::sleep_for(PollPeriod);
    }
  }
}

}  // namespace sharegauge
