// A FUSE volume for the integration tests. Every top-level name is a
// directory whose statfs a test drives through this process's stdin, one
// command per line (each answered "ok" on stdout):
//
//   free NAME BYTES [SIZE [FILES_FREE]]
//                     answer BYTES free (a multiple of 4096), as f_bfree and
//                     f_bavail, of SIZE bytes (a block more than free by
//                     default), and FILES_FREE of 1000 inodes (1000)
//   fail NAME         answer EIO
//   hang NAME         block callers until the next command for NAME
//   hung NAME         answers the number of callers blocked on NAME now
//   slow NAME SECONDS answer as before, each time after SECONDS (0: at once)
//   deny NAME         answer EACCES
//   release           every hanging name answers again
//
// NAME "/" is the volume's root itself.
//
// A hang never outlives --hang-limit seconds, even if the test is gone. At
// end of input or SIGTERM every hang is released and the process ends;
// auto_unmount's helper then unmounts the volume, however this process ended.
//
// --allow-other lets users other than the one who mounted it in, as a
// service's own user needs. --fsname names the mount table's device
// (sharegauge-test), for a test that needs one of its own.
//
// usage: sharegauge_test_volume MOUNTPOINT [--hang-limit SECONDS] [--allow-other] [--fsname NAME]
#define FUSE_USE_VERSION 32
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t BlockSize = 4096;
constexpr std::uint64_t Files = 1000;

enum class Mode { Answer, Fail, Hang, Deny };

struct Directory {
  Mode mode = Mode::Answer;
  std::chrono::milliseconds delay{0};  // before each answer
  std::uint64_t freeBytes = std::uint64_t{1} << 30;
  std::uint64_t sizeBytes = 0;  // 0: a block more than free
  std::uint64_t filesFree = Files;
  std::uint64_t generation = 0;  // bumped by every command: ends a hang
  int hung = 0;
};

std::mutex Mutex;
std::condition_variable Changed;
std::map<std::string, Directory> Directories;
std::chrono::seconds HangLimit{30};
bool Closing = false;

// "/name/rest" -> "name"; "/" -> "".
std::string TopName(const char* path) {
  std::string name(path + (path[0] == '/' ? 1 : 0));
  return name.substr(0, name.find('/'));
}

// Wine's server probes every new device with fstatfs, and while it waits
// every Wine thread waits: it must always get an answer at once.
bool CallerIsWineServer() {
  std::ifstream comm("/proc/" + std::to_string(fuse_get_context()->pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.rfind("wineserver", 0) == 0;
}

void Fill(struct statvfs* volume, const Directory& directory) {
  std::memset(volume, 0, sizeof *volume);
  volume->f_bsize = BlockSize;
  volume->f_frsize = BlockSize;
  volume->f_blocks =
      directory.sizeBytes > 0 ? directory.sizeBytes / BlockSize : directory.freeBytes / BlockSize + 1;
  volume->f_bfree = directory.freeBytes / BlockSize;
  volume->f_bavail = directory.freeBytes / BlockSize;
  volume->f_files = Files;
  volume->f_ffree = directory.filesFree;
  volume->f_namemax = 255;
}

int StatFs(const char* path, struct statvfs* volume) {
  const std::string name = TopName(path);
  const bool wineServer = CallerIsWineServer();
  std::unique_lock lock(Mutex);
  Directory& directory = Directories[name];
  if (wineServer) {
    Fill(volume, directory);
    return 0;
  }
  if (directory.mode == Mode::Hang) {
    const std::uint64_t generation = directory.generation;
    ++directory.hung;
    Changed.wait_for(lock, HangLimit, [&] { return Closing || directory.generation != generation; });
    --directory.hung;
    if (directory.mode == Mode::Hang) return -EIO;  // released by the limit
  }
  if (directory.delay.count() > 0) {
    const std::uint64_t generation = directory.generation;
    Changed.wait_for(lock, directory.delay, [&] { return Closing || directory.generation != generation; });
  }
  if (directory.mode == Mode::Fail) return -EIO;
  if (directory.mode == Mode::Deny) return -EACCES;
  Fill(volume, directory);
  return 0;
}

int GetAttr(const char* path, struct stat* status, struct fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  const std::string rest(path + 1);
  if (rest.find('/') != std::string::npos) return -ENOENT;
  status->st_mode = S_IFDIR | 0755;
  status->st_nlink = 2;
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (std::strcmp(path, "/") != 0) return 0;
  std::lock_guard lock(Mutex);
  for (const auto& [name, directory] : Directories)
    if (!name.empty()) fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

std::string Command(const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb >> name;
  if (name == "/") name.clear();
  std::lock_guard lock(Mutex);
  if (verb == "release") {
    for (auto& [each, directory] : Directories)
      if (directory.mode == Mode::Hang) directory.mode = Mode::Answer, ++directory.generation;
    Changed.notify_all();
    return "ok";
  }
  Directory& directory = Directories[name];
  if (verb == "hung") return std::to_string(directory.hung);
  if (verb == "free") {
    std::uint64_t bytes = 0, size = 0, filesFree = Files;
    if (!(words >> bytes) || bytes % BlockSize != 0) return "error bytes must be a multiple of 4096";
    if (words >> size && (size % BlockSize != 0 || size < bytes))
      return "error the size must be a multiple of 4096, at least the free bytes";
    if (std::uint64_t given = 0; words >> given) filesFree = given;  // a failed read would leave 0
    if (filesFree > Files) return "error at most 1000 inodes are free";
    directory.mode = Mode::Answer;
    directory.freeBytes = bytes;
    directory.sizeBytes = size;
    directory.filesFree = filesFree;
  } else if (verb == "fail") {
    directory.mode = Mode::Fail;
  } else if (verb == "hang") {
    directory.mode = Mode::Hang;
  } else if (verb == "deny") {
    directory.mode = Mode::Deny;
  } else if (verb == "slow") {
    double seconds = -1;
    if (!(words >> seconds) || seconds < 0) return "error slow takes seconds, 0 or more";
    directory.delay = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  } else {
    return "error unknown command " + verb;
  }
  ++directory.generation;
  Changed.notify_all();
  return "ok";
}

void ReleaseAll() {
  {
    std::lock_guard lock(Mutex);
    Closing = true;
    for (auto& [name, directory] : Directories) directory.mode = Mode::Answer;
  }
  Changed.notify_all();
}

void OnTerminate(int) {
  // Lets the stdin loop finish: Closing stdin wakes its getline.
  close(STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: %s MOUNTPOINT [--hang-limit SECONDS] [--allow-other] [--subtype TYPE] [--fsname NAME]\n",
        argv[0]);
    return 2;
  }
  const std::string mountPoint = argv[1];
  std::string mountOptions = "auto_unmount";
  std::string fsname = "sharegauge-test";  // the mount table's device
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--hang-limit" && i + 1 < argc) {
      HangLimit = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (option == "--allow-other") {
      mountOptions += ",allow_other";
    } else if (option == "--subtype" && i + 1 < argc) {
      // The mount table then says fuse.TYPE, as a real sshfs mount's says fuse.sshfs.
      mountOptions += std::string(",subtype=") + argv[++i];
    } else if (option == "--fsname" && i + 1 < argc) {
      fsname = argv[++i];
    } else {
      std::fprintf(stderr, "test volume: unknown option %s\n", option.c_str());
      return 2;
    }
  }

  mountOptions += ",fsname=" + fsname;
  struct fuse_operations operations {};
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.statfs = StatFs;
  char* fuseArgv[] = {argv[0], const_cast<char*>("-o"), mountOptions.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  struct fuse* volume = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (volume == nullptr || fuse_mount(volume, mountPoint.c_str()) != 0) {
    std::fprintf(stderr, "test volume: cannot mount FUSE at %s (is /dev/fuse there?)\n", mountPoint.c_str());
    return 1;
  }
  std::signal(SIGTERM, OnTerminate);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread loop([volume] {
    struct fuse_loop_config config {};
    config.clone_fd = 0;
    config.max_idle_threads = 64;
    fuse_loop_mt(volume, &config);
  });
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("mounted\n");
  std::string line;
  while (std::getline(std::cin, line)) std::printf("%s\n", Command(line).c_str());
  ReleaseAll();
  // Ending the process closes /dev/fuse, which fails whatever is still
  // pending; auto_unmount's helper then unmounts. The loop thread may sit in
  // a read of the device, so nothing here waits for it or closes under it.
  loop.detach();
  _exit(0);
}
