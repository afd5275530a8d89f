// The Linux OS layer itself: the free-space query on real directories and
// mounts, the threads it starts, and the pollers' sleep.
#include "platform.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_threads.h"
#include "sharegauge.h"
#include "wait_until.h"

namespace {

std::uint64_t StatvfsFreeBytes(const std::string& path) {
  struct statvfs volume {};
  EXPECT_EQ(statvfs(path.c_str(), &volume), 0);
  return std::uint64_t{volume.f_bfree} * volume.f_frsize;
}

struct TemporaryFolder {
  TemporaryFolder() {
    char name[] = "/tmp/sharegauge-platform-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(PlatformTest, ARealDirectoryReadsTheVolumesTotalFreeBytes) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::uint64_t before = StatvfsFreeBytes(folder.path);
  sharegauge::VolumeAnswer answer;
  ASSERT_TRUE(sharegauge::QueryVolume(folder.path, answer));
  const std::uint64_t after = StatvfsFreeBytes(folder.path);
  // Other processes write meanwhile: the reading lies within what was seen
  // around it, give or take a little.
  const std::uint64_t slack = std::uint64_t{64} << 20;
  EXPECT_GE(answer.freeBytes + slack, std::min(before, after));
  EXPECT_LE(answer.freeBytes, std::max(before, after) + slack);
}

TEST(PlatformTest, PathsThatCannotBeQueriedFail) {
  for (const std::string path : {"/nonexistent/sharegauge", "", "relative/nowhere"}) {
    sharegauge::VolumeAnswer answer;
    EXPECT_FALSE(sharegauge::QueryVolume(path, answer)) << '"' << path << '"';
  }
}

bool MountRoot(const std::string& path) {
  sharegauge::VolumeAnswer answer;
  EXPECT_TRUE(sharegauge::QueryVolume(path, answer)) << path;
  return answer.mountRoot;
}

// What tells a share's mount point from the folder it leaves behind.
TEST(PlatformTest, TheRootOfAMountIsToldFromAFolder) {
  TemporaryFolder folder;
  const std::string point = folder.path + "/point", below = folder.path + "/below";
  ASSERT_TRUE(std::filesystem::create_directory(point));
  ASSERT_TRUE(std::filesystem::create_directory(below));
  EXPECT_TRUE(MountRoot("/"));
  EXPECT_TRUE(MountRoot("/proc"));
  EXPECT_FALSE(MountRoot(point));
  EXPECT_FALSE(MountRoot("/proc/self"));
  // A bind mount of the same disk, which no device number tells apart.
  ASSERT_EQ(mount(below.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << "needs root";
  EXPECT_TRUE(MountRoot(point));
  ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
  EXPECT_FALSE(MountRoot(point));
}

// A poller's queries keep what they learnt of a folder's volume until it is
// another one; what no volume identity tells (a bind mount of the same disk
// over the folder) they learn once their memo is old. A mount's root is asked
// at every query, so that its mount's end is seen at once. A share's answer
// asks neither.
TEST(PlatformTest, AQueryAsksAgainWhatItKeptOnceTheVolumeIsAnother) {
  TemporaryFolder folder;
  const std::string point = folder.path + "/point", below = folder.path + "/below";
  ASSERT_TRUE(std::filesystem::create_directory(point));
  ASSERT_TRUE(std::filesystem::create_directory(below));
  sharegauge::VolumeMemo memo;
  sharegauge::VolumeAnswer answer;
  const auto mountRoot = [&] {
    answer = {};
    EXPECT_TRUE(sharegauge::QueryVolume(point, memo, answer));
    return answer.mountRoot;
  };
  EXPECT_FALSE(mountRoot());
  ASSERT_EQ(mount("sharegauge-memo", point.c_str(), "tmpfs", 0, "size=1m"), 0) << "needs root";
  EXPECT_TRUE(mountRoot()) << "another volume, asked again at once";
  ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
  EXPECT_FALSE(mountRoot());
  ASSERT_EQ(mount(below.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_FALSE(mountRoot()) << "the same volume: kept";
  memo.askedAt -= sharegauge::MemoAskedAgainAfter;
  EXPECT_FALSE(mountRoot()) << "an old memo of the same volume is asked after the answer, not before it";
  EXPECT_TRUE(answer.factsDue);
  sharegauge::RefreshVolumeMemo(point, memo);
  EXPECT_TRUE(mountRoot()) << "an old memo is asked again";
  EXPECT_FALSE(answer.factsDue);
  ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
  EXPECT_FALSE(mountRoot()) << "a mount root is asked again at every query";
}

// Runs a shell command; true if it exited 0.
bool RunCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Detaches each of `points` as it goes, the last mounted first.
struct Mounts {
  std::vector<std::string> points;
  ~Mounts() {
    for (auto point = points.rbegin(); point != points.rend(); ++point) umount2(point->c_str(), MNT_DETACH);
  }
};

// A mount over a folder of the same volume identity (f_fsid and f_type): a
// bind mount of the same disk, or a clone of an ext4 volume (a dd copy or a
// snapshot, with the same UUID) mounted inside the original. Once it goes, the
// path answers from the folder below and reads no reading within a second,
// as any share's mount point whose mount went.
TEST(PlatformTest, AMountOverAFolderOfTheSameIdentityReadsNoReadingOnceItGoes) {
  const bool loopDevices = std::filesystem::exists("/dev/loop-control") && RunCommand("command -v mkfs.ext4");
  for (const bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "a clone of an ext4 volume" : "a bind mount of the same disk");
    if (clone && !loopDevices) {
      std::printf("SKIP: the ext4 clone: no loop devices or no mkfs.ext4 here (a container)\n");
      continue;
    }
    TemporaryFolder folder;
    // The clone goes inside the mounted original: the folder below it is on
    // a volume of the same UUID.
    const std::string disk = folder.path + "/disk", below = folder.path + "/below";
    const std::string point = clone ? disk + "/point" : folder.path + "/point";
    Mounts mounts;  // whatever stays mounted goes before the folder
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    ASSERT_TRUE(std::filesystem::create_directory(below));
    if (clone) {
      const std::string image = folder.path + "/original.img", copy = folder.path + "/clone.img";
      ASSERT_TRUE(RunCommand("truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image + " && cp " + image +
                             " " + copy));
      if (!RunCommand("mount -o loop " + image + " " + disk)) {
        std::printf("SKIP: the ext4 clone: no loop device could be set up\n");
        continue;
      }
      mounts.points.push_back(disk);
      ASSERT_TRUE(std::filesystem::create_directory(point));
      ASSERT_TRUE(RunCommand("mount -o loop " + copy + " " + point));
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(point));
      ASSERT_EQ(mount(below.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << "needs root";
    }
    mounts.points.push_back(point);
    AddNetworkDrive(point.c_str());
    const auto reads = [&](bool valid) {
      return WaitUntil(
          [&] {
            double reading = 0;
            return CheckNetworkDrive(point.c_str(), &reading) == 1 && std::isnan(reading) != valid;
          },
          std::chrono::seconds(3));
    };
    EXPECT_TRUE(reads(true)) << "no reading of the mount";
    EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(reads(false)) << "the folder below was read as the mount";
    CleanupAllNetworkDrives();
  }
}

// A poller that only polls allocates and frees nothing, so glibc gives its
// thread no malloc cache of its own: a path costs the heap its entry, its
// key's copies and its poller's start record (843 bytes here), not twice
// that and more (2,163 with a free at each poller's start).
TEST(PlatformTest, PollersThatOnlyPollTakeNoMallocCacheOfTheirOwn) {
  if (SHAREGAUGE_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator is not glibc's";
  TemporaryFolder folder;
  constexpr int Paths = 400;
  std::vector<std::string> paths;
  for (int i = 0; i < Paths; ++i) {
    paths.push_back(folder.path + "/share-" + std::to_string(100000 + i));
    ASSERT_TRUE(std::filesystem::create_directory(paths.back()));
  }
  const std::size_t before = mallinfo2().uordblks;
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  for (const auto& path : paths)
    ASSERT_TRUE(WaitUntil([&] {
      double reading = 0;
      return CheckNetworkDrive(path.c_str(), &reading) == 1 && !std::isnan(reading);
    }));
  const std::size_t heldPerPath = (mallinfo2().uordblks - before) / Paths;
  CleanupAllNetworkDrives();
  EXPECT_LT(heldPerPath, 1200u) << "bytes of heap a polled path holds";
}

// How many arenas glibc's allocator has: one for the process, and one more
// for each thread that took a malloc cache while the arenas were all busy
// or before there were as many as it allows.
int MallocArenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int arenas = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
  std::free(text);
  return arenas;
}

// Pollers that end at a clean-up call no allocator either (what they were
// started with is freed by the last to end): a poller whose first free came
// at its end took a malloc cache there, and with it an arena of glibc's
// and its locks, on which 100,000 pollers ending at once queued for
// seconds. At most the last poller's thread, and the last thread's, take one.
TEST(PlatformTest, PollersThatEndAtACleanupTakeNoMallocCacheEither) {
  if (SHAREGAUGE_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator is not glibc's";
  TemporaryFolder folder;
  constexpr int Paths = 200;
  std::vector<std::string> paths;
  for (int i = 0; i < Paths; ++i) {
    paths.push_back(folder.path + "/ending-share-" + std::to_string(100000 + i));
    ASSERT_TRUE(std::filesystem::create_directory(paths.back()));
  }
  const int threads = ProcessThreads();
  for (const auto& path : paths) AddNetworkDrive(path.c_str());
  for (const auto& path : paths)
    ASSERT_TRUE(WaitUntil([&] {
      double reading = 0;
      return CheckNetworkDrive(path.c_str(), &reading) == 1 && !std::isnan(reading);
    }));
  // A poller that read a changed mount table took one while it polled.
  const int arenas = MallocArenas();
  CleanupAllNetworkDrives();
  ASSERT_TRUE(WaitUntil([&] { return ProcessThreads() == threads; })) << "the pollers did not end";
  EXPECT_LE(MallocArenas(), arenas + 2) << "arenas that ending pollers' malloc caches took";
}

// Makes statx fail with `error`, as container runtimes' filters do.
bool RefuseStatx(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The status of a forked child once it exits; a child that has not exited
// within the deadline is killed first, so that the test fails with its own
// message before ctest's timeout.
int WaitForChild(pid_t child) {
  int status = -1;
  if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30))) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return status;
}

// Runs `limit` in a forked child, then the query of "/" and of a folder;
// the child's exit status says what differed from an answer with the right
// mount roots.
int QueryUnder(bool (*limit)()) {
  const pid_t child = fork();
  if (child == 0) {
    if (!limit()) _exit(10);
    sharegauge::VolumeAnswer root, folder;
    if (!sharegauge::QueryVolume("/", root)) _exit(11);
    if (!sharegauge::QueryVolume("/proc/self", folder)) _exit(12);
    _exit(root.mountRoot && !folder.mountRoot ? 0 : 13);
  }
  const int status = WaitForChild(child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A host's own limits that its own statfs survives do not cost it readings.
TEST(PlatformTest, AQueryAnswersUnderLimitsThatTheHostsOwnCallsSurvive) {
  const struct {
    const char* name;
    bool (*limit)();
    bool seccomp;
  } cases[] = {
      {"no descriptor left",
       [] {
         const rlimit none{0, 0};
         return setrlimit(RLIMIT_NOFILE, &none) == 0;
       },
       false},
      {"statx refused with EPERM", [] { return RefuseStatx(EPERM); }, true},
      {"statx refused with ENOSYS", [] { return RefuseStatx(ENOSYS); }, true},
  };
  for (const auto& c : cases) {
    if (!c.seccomp || !SHAREGAUGE_EMULATED) {
      EXPECT_EQ(QueryUnder(c.limit), 0) << c.name;
    }
  }
  if (SHAREGAUGE_EMULATED)
    GTEST_SKIP() << "qemu-user installs no seccomp filter for its guest: statx was not refused";
}

// A share that failed to mount leaves its mount point a local folder; the
// system's table of intended mounts tells it from a folder meant to be local.
TEST(PlatformTest, AFolderThatFstabMeansForAShareIsToldFromALocalOne) {
  TemporaryFolder folder;
  const std::string share = folder.path + "/share", local = folder.path + "/share/local",
                    other = folder.path + "/other";
  ASSERT_TRUE(std::filesystem::create_directories(local));
  ASSERT_TRUE(std::filesystem::create_directories(share + "/projects"));
  ASSERT_TRUE(std::filesystem::create_directory(other));
  {
    std::ofstream fstab(folder.path + "/fstab");
    fstab << "# a comment\n/dev/sda1 / ext4 defaults 0 1\n"
          << "fileserver01:/export " << share << "/ nfs4 defaults,_netdev 0 0\n"
          << "/dev/sdb1 " << local << " ext4 defaults 0 2\n";
  }
  const pid_t child = fork();
  if (child == 0) {
    // In a mount namespace of its own, with that table in place of the system's.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((folder.path + "/fstab").c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    struct Case {
      std::string path;
      bool meant;
    };
    const auto allRead = [](const std::vector<Case>& cases) {
      return WaitUntil([&] {
        for (const auto& c : cases) {
          sharegauge::VolumeAnswer answer;
          if (!sharegauge::QueryVolume(c.path, answer) || answer.meantForNetworkOrFuse != c.meant)
            return false;
        }
        return true;
      });
    };
    if (!allRead({{share, true},
                  {share + "/", true},
                  {share + "/projects", true},
                  {local, false},
                  {other, false},
                  {"/", false}}))
      _exit(1);
    // The table is read again once it changes: the share is now meant to be local.
    std::ofstream(folder.path + "/fstab") << "/dev/sdc1 " << share << " ext4 defaults 0 2\n"
                                          << "fileserver01:/export " << other << " nfs defaults 0 0\n";
    _exit(allRead({{share, false}, {share + "/projects", false}, {other, true}}) ? 0 : 2);
  }
  const int status = WaitForChild(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: cases read wrong, 2: a changed table was not read again, 10: no namespace of its own";
}

// What an old memo asks again (here /etc/fstab, a FIFO that no one writes,
// whose open never returns) is left to RefreshVolumeMemo, after the answer:
// the query itself answers at once.
TEST(PlatformTest, AQuestionAnOldMemoAsksAgainNeverHoldsBackTheAnswer) {
  TemporaryFolder folder;
  const std::string fifo = folder.path + "/fstab";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(20 * TestTimeScale());  // a query stuck in the FIFO ends the child here
    sharegauge::VolumeMemo memo;
    sharegauge::VolumeAnswer answer;
    if (!sharegauge::QueryVolume(folder.path, memo, answer)) _exit(11);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fifo.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    // The table is looked at once a period at most: let one pass, so that a
    // query that asked it now would open the FIFO.
    std::this_thread::sleep_for(std::chrono::seconds(SHAREGAUGE_POLL_PERIOD_SECONDS) +
                                std::chrono::milliseconds(100));
    memo.askedAt -= sharegauge::MemoAskedAgainAfter;
    answer = {};
    if (!sharegauge::QueryVolume(folder.path, memo, answer)) _exit(12);
    _exit(answer.factsDue ? 0 : 13);
  }
  const int status = WaitForChild(child);
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the answer waited for /etc/fstab";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace of its own, 11/12: a query failed, 13: not due";
}

int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A host's thread list says whose threads the pollers are.
TEST(PlatformTest, PollerThreadsAreNamed) {
  AddNetworkDrive("/");
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("sharegauge") == 1; }));
  CleanupAllNetworkDrives();
}

// A thread start takes the stack it was asked for, rounded up to what the
// system accepts, and says why it could not start a thread.
TEST(PlatformTest, AThreadStartTakesTheStackAskedForAndSaysWhyItFailed) {
  if (SHAREGAUGE_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer gives every thread a stack of its own choosing";
  static std::atomic<std::size_t> stackBytes{0};
  const auto measure = [](void*) {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    stackBytes = size;
  };
  const std::size_t asked[] = {1, 100 * 1024 + 3, 256 * 1024};
  for (const std::size_t bytes : asked) {
    SCOPED_TRACE(bytes);
    stackBytes = 0;
    ASSERT_EQ(sharegauge::StartThread(measure, nullptr, {bytes, "stack"}), 0);
    ASSERT_TRUE(WaitUntil([] { return stackBytes != 0; }));
    EXPECT_GE(stackBytes.load(), bytes);
    // glibc may hand out a cached stack a few times larger, never the
    // default of megabytes that an ignored size gets.
    EXPECT_LT(stackBytes.load(), std::size_t{1} << 20) << "the size asked for was not taken";
  }
  // More stack than the address space has room for.
  const int refused = sharegauge::StartThread(measure, nullptr, {std::size_t{1} << 62, "stack"});
  EXPECT_TRUE(refused == EAGAIN || refused == ENOMEM || refused == EINVAL) << refused;
}

// The state letter of one of this process's threads: 'S' while it sleeps.
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto afterName = line.rfind(") ");
  return afterName == std::string::npos || afterName + 2 >= line.size() ? '?' : line[afterName + 2];
}

// A sleep ends when its word is not what the sleeper saw, also when it
// changed before the sleep began, or at its deadline; and a signal reaches a
// sleeper with a deadline or none.
TEST(PlatformTest, ASleepEndsAtAChangeASignalOrItsDeadline) {
  using Clock = std::chrono::steady_clock;
  const auto aLongWhile = std::chrono::seconds(30);
  {
    sharegauge::Sleeper sleeper;
    sleeper.signal = 1;
    const auto start = Clock::now();
    sharegauge::SleepWhileUnchanged(sleeper, 0, Clock::now() + aLongWhile);
    EXPECT_LT(Clock::now() - start, aLongWhile / 2) << "slept although the word had changed";
  }
  {
    sharegauge::Sleeper sleeper;
    const auto start = Clock::now();
    sharegauge::SleepWhileUnchanged(sleeper, 0, start + std::chrono::milliseconds(50));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50)) << "woke before its deadline";
  }
  for (const auto deadline : {Clock::now() + aLongWhile, Clock::time_point::max()}) {
    struct Shared {
      sharegauge::Sleeper sleeper;
      std::atomic<pid_t> thread{0};
      std::atomic<bool> ended{false};
    };
    // Shared with the thread, which is left behind if the signal never reaches it.
    const auto shared = std::make_shared<Shared>();
    std::thread sleeping([shared, deadline] {
      shared->thread = gettid();
      while ((shared->sleeper.signal.load() & 4) == 0)
        sharegauge::SleepWhileUnchanged(shared->sleeper, 0, deadline);
      sharegauge::AwaitSignallers(shared->sleeper);
      shared->ended = true;
    });
    // Signalled once asleep, so that the wake and not the look must end it.
    EXPECT_TRUE(WaitUntil([&] { return shared->thread != 0 && ThreadState(shared->thread) == 'S'; }));
    sharegauge::SignalSleeper(shared->sleeper, 4);
    const bool ended = WaitUntil([&] { return shared->ended.load(); });
    EXPECT_TRUE(ended) << "the signal never reached the sleeper";
    if (ended)
      sleeping.join();
    else
      sleeping.detach();
  }
}

}  // namespace
