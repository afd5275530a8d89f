#include "platform.h"

#include <windows.h>

#include <memory>
#include <new>

#include "drive_poller.h"

namespace sharegauge {
namespace {

struct PollerStart {
  std::string path;
  HMODULE library;
};

DWORD WINAPI RunPoller(void* argument) {
  HMODULE library;
  {
    std::unique_ptr<PollerStart> start(static_cast<PollerStart*>(argument));
    library = start->library;
    PollNetworkDrive(std::move(start->path));
  }
  // Drops this poller's reference to the DLL without returning into code
  // that the drop may have unmapped.
  FreeLibraryAndExitThread(library, 0);
}

}  // namespace

bool QueryFreeBytes(const std::string& path, std::uint64_t& freeBytes) noexcept {
  ULARGE_INTEGER totalFree;
  if (!GetDiskFreeSpaceExA(path.c_str(), nullptr, nullptr, &totalFree)) return false;
  freeBytes = totalFree.QuadPart;
  return true;
}

bool StartPoller(const std::string& path) noexcept {
  // Each poller holds the DLL, so a host's FreeLibrary cannot unmap code a
  // poller still runs; it is given back as the thread exits.
  HMODULE library;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunPoller),
                          &library)) {
    return false;
  }
  PollerStart* start = nullptr;
  try {
    start = new PollerStart{path, library};
  } catch (...) {
    FreeLibrary(library);
    return false;
  }
  // Pollers need little stack; reserving less lets a host watch many paths.
  HANDLE thread =
      CreateThread(nullptr, 256 * 1024, RunPoller, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    FreeLibrary(library);
    return false;
  }
  CloseHandle(thread);
  return true;
}

}  // namespace sharegauge
