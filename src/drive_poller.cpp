#include "drive_poller.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "drive_state.h"
#include "left_by_ending_threads.h"
#include "platform.h"

namespace sharegauge {
namespace {

// Pollers need little stack. The default 8 MiB each would commit 80 GiB for
// 10,000 paths, which a host under strict overcommit cannot have.
constexpr ThreadOptions LibraryThread{256 * 1024, "sharegauge"};

void PollNetworkDrive(const std::string& path) noexcept;

// What a poller is started with: made by the thread that starts it, and
// left, not freed, by the poller as it ends.
struct PollerStart {
  std::string path;
  PollerStart* nextLeft = nullptr;
};
LeftByEndingThreads<PollerStart> PollerStarts;

void RunPoller(void* start) {
  PollerStart* const poller = static_cast<PollerStart*>(start);
  PollNetworkDrive(poller->path);
  PollerStarts.LeaveAtEnd(poller);
}

// Starts the poller whose start was asked for; false if it could not be.
bool StartPoller(std::string_view path) noexcept {
  PollerStarts.FreeLeft();
  try {
    auto owned = std::make_unique<PollerStart>();
    owned->path = path;
    PollerStarts.Count();
    if (StartThread(RunPoller, owned.get(), LibraryThread) != 0) {
      PollerStarts.Uncount();
      return false;
    }
    owned.release();
    return true;
  } catch (...) {
    return false;
  }
}

void StartPollerOrQueue(std::string_view path) noexcept {
  if (!StartPoller(path) && PollerStartFailed(path)) StartStarter();
}

void StartStarterIfWanted() noexcept {
  if (ClaimStarterIfWanted()) StartStarter();
}

// Starts the pollers of the paths that wait for one, and tries again a
// period later those the OS refused, until none waits.
void RunStarter(void*) {
  for (;;) {
    bool refused = false;
    try {
      const std::vector<std::string> paths = TakeDrivesAwaitingPollers();
      if (paths.empty()) return;
      for (const std::string& path : paths) {
        if (StartPoller(path)) continue;
        refused = true;
        PollerStartFailed(path);  // a starter runs: this one
      }
    } catch (...) {
      refused = true;  // out of memory: the waiting paths stay queued
    }
    if (refused) std::this_thread::sleep_for(StarterRetryPeriod);
  }
}

void PollNetworkDrive(const std::string& path) noexcept {
  PollerSlot slot;
  try {
    if (!ClaimDrive(path, slot)) return;  // a clean-up overtook the start
  } catch (...) {
    return;
  }
  VolumeMemo memo;  // what this path's queries need not ask again every time
  for (;;) {
    try {
      VolumeAnswer answer;
      BeginQuery(slot);
      const bool succeeded = QueryVolume(path, memo, answer);
      bool askReadOnly = false;
      Stored stored = StoreAnswer(path, slot, succeeded, answer, askReadOnly);
      if (stored == Stored::Kept && (askReadOnly || answer.factsDue)) {
        // Asked apart, once the reading is stored: a question beside it
        // that is slow or never answers holds back no reading already had.
        if (answer.factsDue) RefreshVolumeMemo(path, memo);
        bool readOnly = false;
        const bool readOnlyKnown = askReadOnly && QueryReadOnly(path, readOnly);
        stored = StoreAskedApart(path, slot, readOnlyKnown, readOnly);
      }
      switch (stored) {
        case Stored::Kept:
#ifdef SHAREGAUGE_TEST_HOOKS
          if (PauseAfterStore) PauseAfterStore();
#endif
          StartStarterIfWanted();
          if (!SleepFor(slot, PollPeriod)) return;
          break;
        case Stored::Discarded:
          break;
        case Stored::Forgotten:
          return;
      }
    } catch (...) {
      // A broken lock, or out of memory while learning the volume's facts:
      // a poller must not end the host process for either, so it tries
      // again a period later.
      std::this_thread::sleep_for(PollPeriod);
    }
  }
}

}  // namespace

void WatchDrive(std::string_view path) {
  if (RegisterDrive(path)) StartPollerOrQueue(path);
  StartStarterIfWanted();
}

void StartStarter() noexcept {
  if (StartThread(RunStarter, nullptr, LibraryThread) != 0) StarterStartFailed();
}

}  // namespace sharegauge
