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
    std::string key(path);
    bool startPoller = false;
    {
      std::lock_guard lock(state.DriveSpaceMutex);
      const auto entry = state.DriveSpaceTable.find(std::string_view(key));
      if (entry != state.DriveSpaceTable.end()) entry->second = NoReading;
      else state.DriveSpaceTable.emplace_hint(entry, key, NoReading);
      auto [slot, inserted] = state.Pollers.try_emplace(key);
      startPoller = inserted;
      slot->second.rescan = true;
    }
    if (!startPoller) {
      // Its poller may be asleep: make it query the re-registered path now.
      state.PollerWakeup.notify_all();
      return;
    }
    if (!StartPoller(key)) {
      std::lock_guard lock(state.DriveSpaceMutex);
      state.Pollers.erase(key);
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
      found = false;
    }
  }
  if (reading != nullptr) *reading = found ? value : 0.0;
  return found ? 1 : 0;
}

extern "C" SHAREGAUGE_API void CleanupAllNetworkDrives(void) {
  DriveSpaceState& state = DriveSpace();
  try {
    std::lock_guard lock(state.DriveSpaceMutex);
    state.DriveSpaceTable.clear();
    for (auto& slot : state.Pollers) slot.second.rescan = true;
  } catch (...) {
    return;
  }
  state.PollerWakeup.notify_all();
}
