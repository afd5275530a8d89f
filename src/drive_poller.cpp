#include "drive_poller.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "drive_space_table.h"
#include "platform.h"

namespace sharegauge {
namespace {

constexpr auto PollPeriod = std::chrono::seconds(1);

using TableEntry = decltype(DriveSpaceState::DriveSpaceTable)::iterator;

double QueryReading(const std::string& path) noexcept {
  std::uint64_t freeBytes = 0;
  return QueryFreeBytes(path, freeBytes) ? ReadingFromBytes(freeBytes) : NoReading;
}

// The path's entry while `slot` still serves it: the path is registered and
// no clean-up has let a newer poller take it. Under DriveSpaceMutex.
TableEntry Served(DriveSpaceState& state, std::string_view path, const PollerSlot& slot) {
  const auto poller = state.Pollers.find(path);
  if (poller == state.Pollers.end() || poller->second != &slot) return state.DriveSpaceTable.end();
  return state.DriveSpaceTable.find(path);
}

// Ends this poller's service: forgets its slot unless a newer poller has the
// path. Under DriveSpaceMutex. Always false, for the caller to return.
bool Retire(DriveSpaceState& state, std::string_view path, const PollerSlot& slot) {
  const auto poller = state.Pollers.find(path);
  if (poller != state.Pollers.end() && poller->second == &slot) state.Pollers.erase(poller);
  return false;
}

// One cycle's query, made without any lock, and its store. False once the
// path is no longer this poller's: nothing is stored then.
bool QueryAndStore(DriveSpaceState& state, const std::string& path, PollerSlot& slot) {
  {
    std::lock_guard lock(state.DriveSpaceMutex);
    if (Served(state, path, slot) == state.DriveSpaceTable.end()) return Retire(state, path, slot);
    slot.busy = true;
  }
  const double reading = QueryReading(path);
  std::lock_guard lock(state.DriveSpaceMutex);
  const auto entry = Served(state, path, slot);
  if (entry == state.DriveSpaceTable.end()) return Retire(state, path, slot);
  entry->second = reading;
  slot.busy = false;
  return true;
}

// Sleeps one period from now, or until woken. False if a clean-up dropped
// this poller meanwhile.
bool Sleep(DriveSpaceState& state, PollerSlot& slot) {
  const auto due = std::chrono::steady_clock::now() + PollPeriod;
  std::unique_lock lock(state.PollerSleepMutex);
  state.PollerWakeup.wait_until(lock, due, [&] { return slot.woken || slot.dropped; });
  slot.woken = false;
  return !slot.dropped;
}

}  // namespace

void PollNetworkDrive(std::string path) noexcept {
  DriveSpaceState& state = DriveSpace();
  PollerSlot slot;
  try {
    // AddNetworkDrive left a null slot for this thread to fill in.
    std::lock_guard lock(state.DriveSpaceMutex);
    const auto poller = state.Pollers.find(path);
    if (poller == state.Pollers.end() || poller->second != nullptr) return;
    poller->second = &slot;
  } catch (...) {
    return;
  }
  for (bool serving = true; serving;) {
    try {
      serving = QueryAndStore(state, path, slot) && Sleep(state, slot);
    } catch (...) {
      // Locks throw only on broken invariants; a poller must not end the
      // host process for that, so it tries again a period later.
      std::this_thread::sleep_for(PollPeriod);
    }
  }
}

}  // namespace sharegauge
