#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform.h"

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, undeclared in its headers
}
#endif

namespace sharegauge {
namespace {

void (*UnloadHandler)() = nullptr;

// ReaderNumber's: the thread-local slot that holds each reading thread's
// number plus one, given back when the DLL is unloaded, and the next number.
const DWORD ReaderNumberSlot = TlsAlloc();
std::atomic<std::uint32_t> NextReaderNumber{0};

// A lock and a condition variable of Windows' own, not WaitOnAddress, which
// Windows 7 lacks: both live in the sleeper's words and need no destruction.
SRWLOCK* SleeperLock(Sleeper& sleeper) noexcept { return reinterpret_cast<SRWLOCK*>(&sleeper.osWords[0]); }
CONDITION_VARIABLE* SleeperCondition(Sleeper& sleeper) noexcept {
  return reinterpret_cast<CONDITION_VARIABLE*>(&sleeper.osWords[1]);
}
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

}  // namespace

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}  // Windows has no fork

void SleepWhileUnchanged(Sleeper& sleeper, std::uint32_t seen,
                         std::chrono::steady_clock::time_point deadline) noexcept {
  DWORD milliseconds = INFINITE;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    milliseconds = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
  }
  AcquireSRWLockExclusive(SleeperLock(sleeper));
  // Looked at under the lock, which a waker takes to wake: no wake falls
  // between this look and the wait.
  if (sleeper.signal.load() == seen)
    SleepConditionVariableSRW(SleeperCondition(sleeper), SleeperLock(sleeper), milliseconds, 0);
  ReleaseSRWLockExclusive(SleeperLock(sleeper));
}

void SignalSleeper(Sleeper& sleeper, std::uint32_t bits) noexcept {
  AcquireSRWLockExclusive(SleeperLock(sleeper));
  sleeper.signal.fetch_or(bits);
  WakeConditionVariable(SleeperCondition(sleeper));
  ReleaseSRWLockExclusive(SleeperLock(sleeper));
}

// The bits are set under the lock, which the signaller holds until it is
// done with the sleeper.
void AwaitSignallers(Sleeper& sleeper) noexcept {
  AcquireSRWLockExclusive(SleeperLock(sleeper));
  ReleaseSRWLockExclusive(SleeperLock(sleeper));
}

void WatchUnload(void (*handler)()) noexcept { UnloadHandler = handler; }

std::uint64_t ProcessId() noexcept { return GetCurrentProcessId(); }

// The thread's number, kept in a slot of its own thread-local array, which
// lives in the thread's block for the first 64 slots (a slot past them
// would allocate at the first write). Without such a slot, the processor.
std::uint32_t ReaderNumber() noexcept {
  if (ReaderNumberSlot >= TLS_MINIMUM_AVAILABLE) return GetCurrentProcessorNumber();
  const DWORD hostsLastError = GetLastError();  // TlsGetValue clears it
  auto held = reinterpret_cast<std::uintptr_t>(TlsGetValue(ReaderNumberSlot));
  if (held == 0) {
    held = (NextReaderNumber.fetch_add(1, std::memory_order_relaxed) & 0xFFFF) + 1;
    TlsSetValue(ReaderNumberSlot, reinterpret_cast<void*>(held));
  }
  SetLastError(hostsLastError);
  return static_cast<std::uint32_t>(held - 1);
}

// FlushProcessWriteBuffers is the fence on Windows, but the Wine that the
// DLL is tested under answers it without fencing anything: the readers keep
// their own barriers here.
bool EnableFencingEveryThread() noexcept { return false; }
bool FenceEveryThread() noexcept { return false; }
bool CallWhenThisThreadEnds(void (*)(void*), void*) noexcept { return false; }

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
    if (sharegauge::ReaderNumberSlot < TLS_MINIMUM_AVAILABLE) TlsFree(sharegauge::ReaderNumberSlot);
#if defined(__GLIBCXX__)
    // The C++ runtime linked into the DLL keeps its emergency exception
    // pool for good: without this, each load and unload would leak it.
    __gnu_cxx::__freeres();
#endif
  }
  return TRUE;
}
