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
    bool startPoller = false;
    {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto entry = state.DriveSpaceTable.find(std::string_view(key));
      if (entry != state.DriveSpaceTable.end())
        entry->second = NoReading;
      else
        state.DriveSpaceTable.emplace_hint(entry, key, NoReading);
      const auto poller = state.Pollers.find(key);
      if (poller == state.Pollers.end()) {
        state.Pollers.emplace_hint(poller, key, nullptr);
        startPoller = true;
      } else if (poller->second != nullptr) {
        // One poller per path: it queries the re-registered path now. (A
        // null slot is a poller still starting, which queries at once.)
        std::lock_guard sleep(state.PollerSleepMutex);
        poller->second->woken = true;
        poller->second->Wakeup.notify_one();
      }
    }
    if (startPoller && !StartPoller(key)) {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto poller = state.Pollers.find(key);
      if (poller != state.Pollers.end() && poller->second == nullptr) state.Pollers.erase(poller);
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
    std::unique_lock lock(state.DriveSpaceMutex);
    state.DriveSpaceTable.clear();
    state.TableMemory.release();
    ++state.TableClears;
    // Asleep pollers are told to end, and forgotten, here: they need not
    // come back for the table's lock just to learn that. Busy ones (starting
    // or in a query) see the emptied table when they next store.
    std::lock_guard sleep(state.PollerSleepMutex);
    PollerSlot* dropped = nullptr;
    for (auto poller = state.Pollers.begin(); poller != state.Pollers.end();) {
      PollerSlot* slot = poller->second;
      if (slot != nullptr && !slot->busy) {
        slot->dropped = true;
        slot->nextDropped = dropped;
        dropped = slot;
        poller = state.Pollers.erase(poller);
      } else {
        ++poller;
      }
    }
    // Reads may go on while the dropped pollers are woken one by one.
    lock.unlock();
    for (; dropped != nullptr; dropped = dropped->nextDropped) dropped->Wakeup.notify_one();
  } catch (...) {
  }
}
