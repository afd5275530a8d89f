#include "drive_poller.h"

#include <chrono>
#include <memory>
#include <thread>

#include "drive_space_table.h"
#include "platform.h"

namespace sharegauge {
namespace {

constexpr auto PollPeriod = std::chrono::seconds(1);

// `wasMountRoot` says whether the path was a mount's root at its last valid
// reading. A mount's root that stops being one has lost its share: the folder
// left behind would answer for the disk below.
double QueryReading(const std::string& path, bool& wasMountRoot) noexcept {
  VolumeAnswer answer;
  if (!QueryVolume(path, answer)) return NoReading;
  if (wasMountRoot && !answer.mountRoot) return NoReading;
  wasMountRoot = answer.mountRoot;
  return ReadingFromBytes(answer.freeBytes);
}

void RunPoller(void* path) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(path));
  PollNetworkDrive(std::move(*owned));
}

// Starts the poller that RegisterDrive asked for, or gives its place back.
void StartPoller(std::string_view path) {
  bool started = false;
  try {
    auto owned = std::make_unique<std::string>(path);
    started = StartThread(RunPoller, owned.get());
    if (started) owned.release();
  } catch (...) {
  }
  if (!started) PollerStartFailed(path);
}

}  // namespace

void WatchDrive(std::string_view path) {
  if (RegisterDrive(path)) StartPoller(path);
}

void RestartPollersAfterFork() {
  for (const std::string& path : TakeDrivesOrphanedByFork()) StartPoller(path);
}

void PollNetworkDrive(std::string path) noexcept {
  PollerSlot slot;
  try {
    if (!ClaimDrive(path, slot)) return;  // a clean-up overtook the start
  } catch (...) {
    return;
  }
  bool wasMountRoot = false;
  for (;;) {
    try {
      switch (StoreReading(path, slot, QueryReading(path, wasMountRoot))) {
        case Stored::Kept:
          if (!SleepFor(slot, PollPeriod)) return;
          break;
        case Stored::Discarded:
          break;
        case Stored::Forgotten:
          return;
      }
    } catch (...) {
      // Locks throw only on broken invariants; a poller must not end the
      // host process for that, so it tries again a period later.
      std::this_thread::sleep_for(PollPeriod);
    }
  }
}

}  // namespace sharegauge
