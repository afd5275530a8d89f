// What the library needs from the operating system beyond the standard
// library. One implementation per OS; tests link a fake in its place. Nothing
// here knows what the library runs on its threads.
#pragma once

#include <cstdint>
#include <string>

namespace sharegauge {

struct VolumeAnswer {
  std::uint64_t freeBytes = 0;  // total free bytes, not the caller's quota share
  // The path is the root of a mounted volume (Linux); always false where the
  // OS makes a vanished share fail the query instead.
  bool mountRoot = false;
};

// Asks for the free space of the volume that holds `path`. False when the
// query fails; `answer` is then unspecified. May block for as long as the OS
// takes; never called under a lock.
bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept;

// Runs entry(argument) on a new detached thread with a small stack, which
// keeps the library's code loaded until entry returns. False if the thread
// could not be started; entry is then never run.
bool StartThread(void (*entry)(void*), void* argument) noexcept;

// Runs the three handlers around every fork() of the process, where the OS
// has fork; elsewhere does nothing. The child handler runs in the child's
// only thread and may do only what is safe there.
void WatchForks(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept;

}  // namespace sharegauge
