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

// Ends this poller's service: forgets its slot unless a newer poller has the
// path. Under DriveSpaceMutex. Always false, for the caller to return.
bool Retire(DriveSpaceState& state, std::string_view path, const PollerSlot& slot) {
  const auto poller = state.Pollers.find(path);
  if (poller != state.Pollers.end() && poller->second == &slot) state.Pollers.erase(poller);
  return false;
}

// Where a poller last found its path in the table, and as of which clear.
struct TablePlace {
  decltype(DriveSpaceState::DriveSpaceTable)::iterator entry;
  std::uint64_t clears;
};

// One cycle's query, made without any lock, and its store. False if the path
// was cleaned up meanwhile: nothing is stored then. A busy poller keeps its
// slot, so the path is its own as long as it is registered.
bool QueryAndStore(DriveSpaceState& state, const std::string& path, const PollerSlot& slot,
                   TablePlace& place) {
  const double reading = QueryReading(path);
  std::lock_guard lock(state.DriveSpaceMutex);
  if (place.clears != state.TableClears) {
    place = {state.DriveSpaceTable.find(std::string_view(path)), state.TableClears};
    if (place.entry == state.DriveSpaceTable.end()) return Retire(state, path, slot);
  }
  place.entry->second = reading;
  return true;
}

// Sleeps one period from now, or until woken. False if a clean-up dropped
// this poller meanwhile; the path is then no longer its own.
bool Sleep(DriveSpaceState& state, PollerSlot& slot) {
  const auto due = std::chrono::steady_clock::now() + PollPeriod;
  std::unique_lock lock(state.PollerSleepMutex);
  slot.busy = false;
  slot.Wakeup.wait_until(lock, due, [&] { return slot.woken || slot.dropped; });
  if (slot.dropped) return false;
  slot.woken = false;
  slot.busy = true;
  return true;
}

}  // namespace

void PollNetworkDrive(std::string path) noexcept {
  DriveSpaceState& state = DriveSpace();
  PollerSlot slot;
  TablePlace place;
  try {
    // AddNetworkDrive left a null slot for this thread to fill in, unless a
    // clean-up overtook the start: then there is nothing to query.
    std::lock_guard lock(state.DriveSpaceMutex);
    const auto poller = state.Pollers.find(path);
    if (poller == state.Pollers.end() || poller->second != nullptr) return;
    place = {state.DriveSpaceTable.find(std::string_view(path)), state.TableClears};
    if (place.entry == state.DriveSpaceTable.end()) {
      state.Pollers.erase(poller);
      return;
    }
    poller->second = &slot;
  } catch (...) {
    return;
  }
  for (bool serving = true; serving;) {
    try {
      serving = QueryAndStore(state, path, slot, place) && Sleep(state, slot);
    } catch (...) {
      // Locks throw only on broken invariants; a poller must not end the
      // host process for that, so it tries again a period later.
      std::this_thread::sleep_for(PollPeriod);
    }
  }
}

}  // namespace sharegauge
