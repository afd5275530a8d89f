#include <windows.h>

#include "platform.h"

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, undeclared in its headers
}
#endif

namespace sharegauge {
namespace {

void (*UnloadHandler)() = nullptr;

}  // namespace

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}  // Windows has no fork

// A condition variable, not WaitOnAddress, which Windows 7 lacks.
void SleepWhileUnchanged(Sleeper& sleeper, std::uint32_t seen,
                         std::chrono::steady_clock::time_point deadline) noexcept {
  try {
    std::unique_lock lock(sleeper.mutex);
    const auto changed = [&] { return sleeper.signal.load() != seen; };
    if (deadline == std::chrono::steady_clock::time_point::max())
      sleeper.condition.wait(lock, changed);
    else
      sleeper.condition.wait_until(lock, deadline, changed);
  } catch (...) {
    Sleep(1);  // a broken lock: the caller looks again, without spinning
  }
}

void WakeSleeper(Sleeper& sleeper) noexcept {
  try {
    // Under the lock: a sleeper between its look at the word and its wait
    // holds it, so the wake cannot fall between the two.
    std::lock_guard lock(sleeper.mutex);
    sleeper.condition.notify_one();
  } catch (...) {
    // Locks throw only on broken invariants: nothing better can be done here.
  }
}

void WatchUnload(void (*handler)()) noexcept { UnloadHandler = handler; }

std::uint64_t ProcessId() noexcept { return GetCurrentProcessId(); }

// Read from the thread's own block, with no call into the kernel.
std::uint64_t CurrentThreadNumber() noexcept { return GetCurrentThreadId(); }

void* AllocateUncopiedByFork(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);  // zeroed
}

void FreeUncopiedByFork(void* memory, std::size_t) noexcept { VirtualFree(memory, 0, MEM_RELEASE); }

}  // namespace sharegauge

// The C runtime's entry point of the DLL calls this. `reserved` is null for
// a FreeLibrary and set at process exit, when nothing may be freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr && sharegauge::UnloadHandler != nullptr) {
    sharegauge::UnloadHandler();
#if defined(__GLIBCXX__)
    // The C++ runtime linked into the DLL keeps its emergency exception
    // pool for good: without this, each load and unload would leak it.
    __gnu_cxx::__freeres();
#endif
  }
  return TRUE;
}
