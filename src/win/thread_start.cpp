#include <windows.h>

#include <new>

#include "platform.h"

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

}  // namespace

// The name is not set: SetThreadDescription is missing before Windows 10 1607,
// and importing it would keep the DLL from loading there.
int StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept {
  // Each thread holds the DLL, so a host's FreeLibrary cannot unmap code it
  // still runs; it is given back as the thread exits.
  HMODULE library;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunThread),
                          &library)) {
    return static_cast<int>(GetLastError());
  }
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument, library};
  if (start == nullptr) {
    FreeLibrary(library);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Windows rounds the reservation to its allocation granularity itself.
  HANDLE thread =
      CreateThread(nullptr, options.stackBytes, RunThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    const int error = static_cast<int>(GetLastError());
    delete start;
    FreeLibrary(library);
    return error;
  }
  CloseHandle(thread);
  return 0;
}

}  // namespace sharegauge
