#include <memory>
#include <string>
#include <string_view>

#include "drive_space_table.h"
#include "platform.h"
#include "sharegauge.h"

using namespace sharegauge;

// No exception may cross into a C host: each function catches everything and
// leaves the state as far as it got (a registered path keeps NoReading).

extern "C" SHAREGAUGE_API void AddNetworkDrive(const char* path) {
  if (path == nullptr) return;
  DriveSpaceState& state = DriveSpace();
  try {
    const std::string key(path);
    auto fresh = std::make_shared<PollerSlot>();
    std::shared_ptr<PollerSlot> running;
    {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto entry = state.DriveSpaceTable.find(std::string_view(key));
      if (entry != state.DriveSpaceTable.end()) entry->second = NoReading;
      else state.DriveSpaceTable.emplace_hint(entry, key, NoReading);
      const auto poller = state.Pollers.find(key);
      if (poller != state.Pollers.end()) running = poller->second;
      else state.Pollers.emplace_hint(poller, key, fresh);
    }
    if (running) {
      // One poller per path: make it query the re-registered path now.
      {
        std::lock_guard lock(running->WakeMutex);
        running->woken = true;
      }
      running->Wakeup.notify_one();
      return;
    }
    if (!StartPoller(key)) {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto poller = state.Pollers.find(key);
      if (poller != state.Pollers.end() && poller->second == fresh) state.Pollers.erase(poller);
    }
  } catch (...) {
  }
}

extern "C" SHAREGAUGE_API int32_t CheckNetworkDrive(const char* path, double* reading) {
  double value = 0.0;
  bool found = false;
  if (path != nullptr) {
    DriveSpaceState& state = DriveSpace();
    const std::string_view key(path);
    try {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto entry = state.DriveSpaceTable.find(key);
      found = entry != state.DriveSpaceTable.end();
      if (found) value = entry->second;
    } catch (...) {
      found = false;  // a lock that fails reads as not registered
    }
  }
  if (reading != nullptr) *reading = found ? value : 0.0;
  return found ? 1 : 0;
}

extern "C" SHAREGAUGE_API void CleanupAllNetworkDrives(void) {
  DriveSpaceState& state = DriveSpace();
  try {
    // Asleep pollers are told to end directly, after the lock is released,
    // so that thousands of them do not line up for it just to learn that.
    // Busy ones see the emptied table when they next store.
    decltype(state.Pollers) asleep;
    {
      std::lock_guard lock(state.DriveSpaceMutex);
      state.DriveSpaceTable.clear();
      for (auto poller = state.Pollers.begin(); poller != state.Pollers.end();) {
        const auto next = std::next(poller);
        if (!poller->second->busy) asleep.insert(state.Pollers.extract(poller));
        poller = next;
      }
    }
    for (auto& [path, slot] : asleep) {
      {
        std::lock_guard lock(slot->WakeMutex);
        slot->dropped = true;
      }
      slot->Wakeup.notify_one();
    }
  } catch (...) {
  }
}
