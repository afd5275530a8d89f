#include <windows.h>

#include "platform.h"

namespace sharegauge {

// Windows asks one call for the answer: nothing to keep between queries.
bool QueryVolume(const std::string& path, VolumeMemo&, VolumeAnswer& answer) noexcept {
  // A vanished drive or share makes this fail, so the facts of a mount are not needed.
  ULARGE_INTEGER callerFree, total, totalFree;
  if (!GetDiskFreeSpaceExA(path.c_str(), &callerFree, &total, &totalFree)) {
    answer.error = static_cast<int>(GetLastError());
    return false;
  }
  answer.freeBytes = totalFree.QuadPart;
  answer.availBytes = callerFree.QuadPart;
  answer.totalBytes = total.QuadPart;
  // The read-only flag is QueryReadOnly's; Windows counts no inodes.
  answer.readOnlyKnown = false;
  answer.mountRoot = false;
  answer.networkOrFuse = false;
  return true;
}

void RefreshVolumeMemo(const std::string&, VolumeMemo&) noexcept {}

// From the volume's flags: two calls that can reach the share.
bool QueryReadOnly(const std::string& path, bool& readOnly) noexcept {
  char root[MAX_PATH];
  DWORD flags = 0;
  if (!GetVolumePathNameA(path.c_str(), root, MAX_PATH) ||
      !GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return false;
  readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
  return true;
}

}  // namespace sharegauge
