#include "watch_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#ifdef _WIN32
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>
#endif

namespace watch {
namespace {

std::atomic<bool>* stopFlag = nullptr;

}  // namespace

#ifdef _WIN32

const char* const LibraryFileName = "Sharegauge.dll";

std::string ExecutableFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string file(path, length);
  return file.substr(0, file.find_last_of("\\/") + 1);
}

std::vector<std::string> NetworkVolumes() {
  std::vector<std::string> volumes;
  char drives[512];
  const DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
  for (const char* drive = drives; length != 0 && *drive != '\0'; drive += std::strlen(drive) + 1)
    if (GetDriveTypeA(drive) == DRIVE_REMOTE) volumes.emplace_back(drive);
  return volumes;
}

std::string RootVolume() {
  char windows[MAX_PATH];
  if (GetWindowsDirectoryA(windows, MAX_PATH) >= 3) return std::string(windows, 3);
  return "C:\\";
}

namespace {
BOOL WINAPI OnConsoleControl(DWORD) {
  if (stopFlag != nullptr) *stopFlag = true;
  return TRUE;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  stopFlag = &stopRequested;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void EnableTerminalEscapes() {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

namespace {
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_s(&utc, &now);
  return utc;
}
int ProcessId() { return _getpid(); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
  return "cannot replace it (Windows error " + std::to_string(GetLastError()) + ")";
}
}  // namespace

#else

const char* const LibraryFileName = "libSharegauge.so.1";

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0) return "";
  const std::string file(path, static_cast<std::size_t>(length));
  return file.substr(0, file.find_last_of('/') + 1);
}

namespace {
// Mount table fields escape spaces and the like as \ooo octal.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> NetworkVolumes() {
  static const std::set<std::string> network = {
      "nfs",       "nfs4",        "cifs",        "smb3",       "smbfs",          "9p",          "afs",
      "ceph",      "ncpfs",       "coda",        "lustre",     "glusterfs",      "gfs2",        "ocfs2",
      "beegfs",    "gpfs",        "davfs",       "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone",
      "fuse.s3fs", "fuse.cephfs", "fuse.gcsfuse"};
  std::vector<std::string> volumes;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (fields >> device >> point >> type && network.contains(type)) volumes.push_back(Unescape(point));
  }
  return volumes;
}

std::string RootVolume() { return "/"; }

namespace {
void OnStopSignal(int) {
  if (stopFlag != nullptr) *stopFlag = true;
}
}  // namespace

void HandleStopSignals(std::atomic<bool>& stopRequested) {
  stopFlag = &stopRequested;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void EnableTerminalEscapes() {}

namespace {
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc;
}
int ProcessId() { return static_cast<int>(getpid()); }
// Empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? "" : std::strerror(errno);
}
}  // namespace

#endif

std::string UtcTimestamp() {
  const std::tm utc = UtcNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ReplaceFile(const std::string& file, const std::string& content) {
  const std::string temporary = file + "." + std::to_string(ProcessId()) + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return std::strerror(errno);
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  const int savedErrno = errno;
  if (std::fclose(out) != 0 || !written) {
    std::remove(temporary.c_str());
    return std::strerror(written ? errno : savedErrno);
  }
  const std::string reason = RenameOver(temporary, file);
  if (!reason.empty()) std::remove(temporary.c_str());
  return reason;
}

void CloseStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::fclose(stdout);
  std::fclose(stderr);
}

}  // namespace watch
