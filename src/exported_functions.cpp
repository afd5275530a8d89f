#include <string_view>

#include "drive_poller.h"
#include "drive_state.h"
#include "sharegauge.h"

using namespace sharegauge;

// No exception may cross into a C host: the add and the clean-up catch
// everything and leave the state as far as it got (a registered path keeps
// NoReading); the read calls only noexcept functions and needs no catch.

extern "C" SHAREGAUGE_API void AddNetworkDrive(const char* path) {
  if (path == nullptr) return;
  try {
    WatchDrive(path);
  } catch (...) {
  }
}

extern "C" SHAREGAUGE_API int32_t CheckNetworkDrive(const char* path, double* reading) {
  double value = 0.0;
  bool found = false;
  bool startStarter = false;
  if (path != nullptr) found = ReadDrive(path, value, startStarter);
  if (reading != nullptr) *reading = found ? value : 0.0;
  if (startStarter) StartStarter();
  return found ? 1 : 0;
}

extern "C" SHAREGAUGE_API void CleanupAllNetworkDrives(void) {
  try {
    ClearDrives();
  } catch (...) {
  }
}
