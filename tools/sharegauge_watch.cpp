// sharegauge-watch: shows the free space of network volumes once a second,
// using the library exactly as a monitoring host does (loaded at run time,
// the three functions looked up by name).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sharegauge_loader.h"

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>
#endif

namespace {

std::atomic<bool> stopRequested{false};

constexpr const char* Usage =
    "usage: sharegauge-watch [--library FILE] [--json] [--count N] [--interval SECONDS] [PATH...]\n"
    "Shows the free space of each PATH (default: every network volume) once a second.\n"
    "  --library FILE      the Sharegauge library to load (default: the one beside this program)\n"
    "  --json              one JSON object per refresh; a missing reading is null\n"
    "  --count N           stop after N refreshes\n"
    "  --interval SECONDS  time between refreshes (default 1); the library polls once a second\n";

#ifdef _WIN32
const char* const LibraryName = "Sharegauge.dll";
const char PathSeparator = '\\';

std::string ExecutableFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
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
BOOL WINAPI OnConsoleControl(DWORD) {
  stopRequested = true;
  return TRUE;
}
void HandleStopSignals() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
bool IsTerminal() { return _isatty(_fileno(stdout)) != 0; }
void EnableTerminalEscapes() {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | 0x0004 /* virtual terminal */);
}
#else
const char* const LibraryName = "libSharegauge.so.1";
const char PathSeparator = '/';

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0) return "";
  std::string folder(path, static_cast<std::size_t>(length));
  return folder.substr(0, folder.find_last_of('/') + 1);
}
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
void OnStopSignal(int) { stopRequested = true; }
void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
bool IsTerminal() { return isatty(STDOUT_FILENO) != 0; }
void EnableTerminalEscapes() {}
#endif

struct Options {
  std::string library;
  bool json = false;
  long count = -1;  // refreshes until exit; -1 for until stopped
  double interval = 1.0;
  std::vector<std::string> paths;
};

struct Drive {
  std::string path;
  bool answered = false;  // a valid reading has been seen
  std::chrono::steady_clock::time_point since;
};

// Beside this program (a build tree, or Windows' bin folder), else where an
// install puts libraries relative to this program.
std::string DefaultLibrary() {
  const std::string beside = ExecutableFolder() + LibraryName;
  const std::string installed = ExecutableFolder() + SHAREGAUGE_LIBDIR_FROM_BINDIR + "/" + LibraryName;
  std::error_code error;
  return !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error) ? installed
                                                                                              : beside;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "sharegauge-watch: %s\n", message.c_str());
  std::exit(2);
}

bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value (see --help)");
      return argv[++i];
    };
    double number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (arg == "--library") {
      options.library = value();
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--count") {
      if (!ParseNumber(value(), number) || number < 1 || number != std::floor(number) || number > 1e9)
        Fail("--count takes a whole number of at least 1, not '" + std::string(argv[i]) + "'");
      options.count = static_cast<long>(number);
    } else if (arg == "--interval") {
      if (!ParseNumber(value(), number) || number < 0.05 || number > 86400)
        Fail("--interval takes seconds from 0.05 to 86400, not '" + std::string(argv[i]) + "'");
      options.interval = number;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      Fail("unknown option " + arg + " (see --help)");
    } else {
      options.paths.push_back(arg);
    }
  }
  if (options.library.empty()) options.library = DefaultLibrary();
  return options;
}

std::string State(const Drive& drive, double reading) {
  if (!std::isnan(reading)) return "ok";
  // A failing share reads NaN at once and forever; after a few periods
  // without an answer, say so rather than "not yet".
  const bool waitedLong = std::chrono::steady_clock::now() - drive.since > std::chrono::seconds(3);
  return drive.answered || waitedLong ? "unreachable or failing" : "no reading yet";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  SharegaugeLibrary library;
  if (const std::string error = LoadSharegauge(options.library, library); !error.empty()) Fail(error);
  const auto add = library.add;
  const auto check = library.check;
  const auto cleanup = library.cleanup;

  std::vector<std::string> paths = options.paths;
  if (paths.empty()) {
    paths = NetworkVolumes();
    if (paths.empty()) {
      std::fprintf(stderr, "sharegauge-watch: no network volume found; watching %s instead\n",
                   RootVolume().c_str());
      paths.push_back(RootVolume());
    }
  }
  std::vector<Drive> drives;
  for (const auto& path : paths) {
    add(path.c_str());
    drives.push_back({path, false, std::chrono::steady_clock::now()});
  }
  HandleStopSignals();
  const bool terminal = !options.json && IsTerminal();
  if (terminal) EnableTerminalEscapes();
  std::size_t width = 4;
  for (const auto& drive : drives) width = std::max(width, drive.path.size());

  const auto period = std::chrono::duration<double>(options.interval);
  auto next = std::chrono::steady_clock::now();
  for (long refresh = 0; !stopRequested && refresh != options.count; ++refresh) {
    std::string out;
    if (options.json)
      out = "{\"time\":" + JsonString(Timestamp()) + ",\"drives\":[";
    else if (terminal && refresh > 0)
      out = "\x1b[" + std::to_string(drives.size() + 1) + "F\x1b[J";
    if (!options.json && (terminal || refresh == 0)) {
      char header[512];
      std::snprintf(header, sizeof header, "%-*s  %12s  %s\n", static_cast<int>(width), "PATH", "FREE GiB",
                    "STATE");
      out += header;
    }
    for (std::size_t i = 0; i < drives.size(); ++i) {
      Drive& drive = drives[i];
      double reading = 0;
      const bool registered = check(drive.path.c_str(), &reading) == 1;
      if (!registered) reading = std::nan("");
      if (!std::isnan(reading)) drive.answered = true;
      const std::string state = State(drive, reading);
      char value[64];
      if (options.json) {
        if (std::isnan(reading))
          std::snprintf(value, sizeof value, "null");
        else
          std::snprintf(value, sizeof value, "%.17g", reading);
        out += (i ? "," : "") + std::string("{\"path\":") + JsonString(drive.path) +
               ",\"free_gib\":" + value + ",\"state\":" + JsonString(state) + "}";
      } else {
        if (std::isnan(reading))
          std::snprintf(value, sizeof value, "-");
        else
          std::snprintf(value, sizeof value, "%.2f", reading);
        char row[4096];
        std::snprintf(row, sizeof row, "%-*s  %12s  %s\n", static_cast<int>(width), drive.path.c_str(), value,
                      state.c_str());
        out += row;
      }
    }
    if (options.json) out += "]}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    if (refresh + 1 == options.count) break;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    // Short naps so that Ctrl-C is seen at once.
    while (!stopRequested && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
  }
  cleanup();
  return 0;
}
