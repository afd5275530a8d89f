// The view's volumes on Windows: its network drives; a share's filesystem
// is not asked for, since that would touch it.
#include "volumes.h"

#include <windows.h>

#include <cstring>

#include "windows_error.h"

namespace watch {

// Lists remote drives and the Windows volume, and turns Windows error codes into kinds and text.
// Filesystem queries never reach the system: they give the unknown filesystem or an empty list, so
// the mount table is only an empty placeholder passed between calls.
std::vector<std::string> NetworkOrFuseVolumes() {
  std::vector<std::string> volumes;
  char drives[512];
  const DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
  for (const char* drive = drives; length != 0 && *drive != '\0'; drive += std::strlen(drive) + 1)
    if (GetDriveTypeA(drive) == DRIVE_REMOTE) volumes.emplace_back(drive);
  return volumes;
}

std::string RootVolume() {
  char windows[MAX_PATH];
  // The first three characters are the drive root: C:\Windows gives C:\.
  if (GetWindowsDirectoryA(windows, MAX_PATH) >= 3) return std::string(windows, 3);
  return "C:\\";
}

// Asking Windows for a volume's filesystem would touch the share: the table names no mount.
struct MountTable {};

std::shared_ptr<const MountTable> ReadMountTable(const std::shared_ptr<const MountTable>& last) {
  // A table already read is handed back as the same object; only a null one allocates.
  return last != nullptr ? last : std::make_shared<const MountTable>();
}

SharedFilesystem FilesystemHolding(const MountTable&, const std::string&, FilesystemLookups&) {
  return UnknownFilesystem();
}

std::vector<SharedFilesystem> FilesystemsOf(const std::vector<std::string>& paths) {
  return std::vector<SharedFilesystem>(paths.size(), UnknownFilesystem());
}

std::vector<Filesystem> MountedFilesystems() { return {}; }

ErrorKind KindOfError(int error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ErrorKind::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOGON_FAILURE:
      return ErrorKind::Denied;
    default:
      return ErrorKind::Other;
  }
}

std::string ErrorText(int error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  // System messages end in a full stop and line break, trimmed so the code can follow: 5 gives
  // "Access is denied (Windows error 5)" in English.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.'))
    --length;
  const std::string said = length > 0 ? std::string(text, length) : "error";
  return WithWindowsError(said, static_cast<unsigned long>(error));
}

}  // namespace watch
