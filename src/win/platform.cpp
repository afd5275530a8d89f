#include "platform.h"

#include <windows.h>

#include <new>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, undeclared in its headers
}
#endif

namespace sharegauge {
namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  HMODULE library;
};

DWORD WINAPI RunThread(void* start) {
  const ThreadStart run = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  run.entry(run.argument);
  // Drops this thread's reference to the DLL without returning into code
  // that the drop may have unmapped.
  FreeLibraryAndExitThread(run.library, 0);
}

void (*UnloadHandler)() = nullptr;

}  // namespace

bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  // A vanished drive or share makes this fail, so the facts of a mount are not needed.
  ULARGE_INTEGER callerFree, total, totalFree;
  if (!GetDiskFreeSpaceExA(path.c_str(), &callerFree, &total, &totalFree)) {
    answer.error = static_cast<int>(GetLastError());
    return false;
  }
  answer.freeBytes = totalFree.QuadPart;
  answer.availBytes = callerFree.QuadPart;
  answer.totalBytes = total.QuadPart;
  // Read-only from the volume's flags; Windows counts no inodes.
  char root[MAX_PATH];
  DWORD flags = 0;
  if (GetVolumePathNameA(path.c_str(), root, MAX_PATH) &&
      GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    answer.readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
  answer.mountRoot = false;
  answer.networkOrFuse = false;
  return true;
}

// The name is not set: SetThreadDescription is missing before Windows 10 1607,
// and importing it would keep the DLL from loading there.
bool StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept {
  // Each thread holds the DLL, so a host's FreeLibrary cannot unmap code it
  // still runs; it is given back as the thread exits.
  HMODULE library;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunThread),
                          &library)) {
    return false;
  }
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument, library};
  if (start == nullptr) {
    FreeLibrary(library);
    return false;
  }
  HANDLE thread =
      CreateThread(nullptr, options.stackBytes, RunThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    FreeLibrary(library);
    return false;
  }
  CloseHandle(thread);
  return true;
}

void WatchForks(void (*)(), void (*)(), void (*)()) noexcept {}  // Windows has no fork

// Windows keeps no per-process table of waiters that thousands could crowd.
void SpreadWaiters(std::mutex&, std::condition_variable&) noexcept {}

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
