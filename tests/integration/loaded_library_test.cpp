// The built library in a real host process, on a real FUSE volume that
// answers, fails or hangs in the kernel: the shared object through dlopen
// on Linux, and the DLL through LoadLibraryA under Wine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_process.h"
#include "sharegauge.h"
#include "test_volume.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr auto GiB = static_cast<std::uint64_t>(SHAREGAUGE_BYTES_PER_GIB);

struct HostKind {
  const char* name;
  bool wine;
};
void PrintTo(const HostKind& kind, std::ostream* out) { *out << kind.name; }

std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

std::string Bits(double value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

// A target program's command line: through the emulator of a cross build.
std::vector<std::string> TargetCommand(const std::string& program) {
  std::vector<std::string> command;
  std::istringstream words(SHAREGAUGE_TARGET_EMULATOR);
  for (std::string word; words >> word;) command.push_back(word);
  command.push_back(program);
  return command;
}

const std::string NoReading = "1 " + Bits(std::bit_cast<double>(SHAREGAUGE_NO_READING_BITS));
const std::string Unregistered = "0 0000000000000000";

class HostTest : public ::testing::TestWithParam<HostKind> {
 protected:
  void SetUp() override {
    if (GetParam().wine) {
      host_ = std::make_unique<LineProcess>(
          std::vector<std::string>{SHAREGAUGE_WINE64, SHAREGAUGE_WINDOWS_HOST},
          std::vector<std::string>{"WINEPREFIX=" SHAREGAUGE_WINEPREFIX, "WINEDEBUG=-all"});
      library_ = WindowsPath(SHAREGAUGE_WINDOWS_LIBRARY);
    } else {
      host_ = std::make_unique<LineProcess>(TargetCommand(SHAREGAUGE_LINUX_HOST));
      library_ = SHAREGAUGE_LINUX_LIBRARY;
    }
    ASSERT_EQ(Ask("load " + library_), "ok");
  }

  // Every host must exit by itself, status 0: no crash at exit and, in the
  // sanitizer builds, no report.
  void TearDown() override {
    volume_.ReleaseHangs();
    host_->CloseInput();
    EXPECT_EQ(host_->Wait(60s), 0) << "the host did not exit cleanly";
  }

  std::string Ask(const std::string& command) { return host_->Ask(command, 60s); }

  // The path a host of this kind registers for a directory of the volume.
  std::string Drive(const std::string& name) {
    const std::string path = volume_.root() + "/" + name;
    return GetParam().wine ? WindowsPath(path) + "\\" : path;
  }

  bool WaitAnswer(const std::string& command, const std::string& expected) {
    return WaitUntil([&] { return Ask(command) == expected; }, 30s, 20ms);
  }
  bool WaitFor(const std::string& path, const std::string& expected) {
    return WaitAnswer("check " + path, expected);
  }
  bool WaitReads(const std::string& path, double value) { return WaitFor(path, "1 " + Bits(value)); }

  int Threads() { return std::stoi(Ask("threads")); }
  bool WaitThreads(int count) {
    return WaitUntil([&] { return Threads() == count; }, 30s, 20ms);
  }
  // Wine starts helper threads of its own on first use; a baseline is a
  // count that has held for a second.
  int SettledThreads() {
    int count = Threads();
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 30s;
    while (std::chrono::steady_clock::now() - since < 1s && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      const int now = Threads();
      if (now != count) {
        count = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return count;
  }
  // "fine" answering 1 GiB and read, "hung" stuck in its query.
  void AddFineAndHungDrives() {
    volume_.Free("fine", GiB);
    volume_.Hang("hung");
    Ask("add " + Drive("fine"));
    Ask("add " + Drive("hung"));
    ASSERT_TRUE(WaitReads(Drive("fine"), 1.0));
    ASSERT_TRUE(volume_.WaitHung("hung", 1));
  }
  // Registers a drive, reads it and cleans up, so that whatever the OS layer
  // starts on first use is there before a baseline is taken.
  int WarmBaseline() {
    volume_.Free("warm", GiB);
    Ask("add " + Drive("warm"));
    EXPECT_TRUE(WaitReads(Drive("warm"), 1.0));
    Ask("cleanup");
    return SettledThreads();
  }

  // The host goes last: its exit may wait on a query the volume must release.
  std::unique_ptr<LineProcess> host_;
  TestVolume volume_;
  std::string library_;
};

TEST_P(HostTest, ReadsWhatTheVolumeAnswers) {
  const struct {
    const char* name;
    std::uint64_t bytes;
    double expected;
  } cases[] = {
      {"fifty", 50 * GiB, 50.0},
      {"one", GiB, 1.0},
      {"zero", 0, 0.0},
      {"huge", ~std::uint64_t{0} - 4095, static_cast<double>(~std::uint64_t{0} - 4095) * 0x1p-30},
  };
  for (const auto& c : cases) {
    volume_.Free(c.name, c.bytes);
    ASSERT_EQ(Ask("add " + Drive(c.name)), "ok");
  }
  for (const auto& c : cases) EXPECT_TRUE(WaitReads(Drive(c.name), c.expected)) << c.name;
}

TEST_P(HostTest, AFailingShareReadsNoReadingUntilItRecovers) {
  volume_.Fail("share");
  Ask("add " + Drive("share"));
  EXPECT_EQ(Ask("check " + Drive("share")), NoReading);
  EXPECT_TRUE(WaitFor(Drive("share"), NoReading));
  volume_.Free("share", 3 * GiB);
  EXPECT_TRUE(WaitReads(Drive("share"), 3.0));
  volume_.Fail("share");
  EXPECT_TRUE(WaitFor(Drive("share"), NoReading));
  EXPECT_EQ(Ask("check " + Drive("absent")), Unregistered);
}

TEST_P(HostTest, AHungShareHoldsUpNeitherReadsNorOtherDrives) {
  ASSERT_NO_FATAL_FAILURE(AddFineAndHungDrives());

  for (const std::string name : {"hung", "fine"}) {
    std::istringstream latency(Ask("latency 10000 " + Drive(name)));
    long long p50 = 0, p999 = 0, worst = 0;
    ASSERT_TRUE(latency >> p50 >> p999 >> worst) << name;
    // Told from a read that waits on the hung query; speed is the benchmarks'.
    EXPECT_LT(p999, SHAREGAUGE_READ_P999_LIMIT_NS)
        << name << ": p50 " << p50 << " ns, p99.9 " << p999 << " ns, max " << worst << " ns";
  }
  EXPECT_EQ(Ask("check " + Drive("hung")), NoReading);
  // The other drive keeps its one-second updates.
  volume_.Free("fine", 2 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 2.0));
  volume_.Free("fine", 4 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 4.0));
}

TEST_P(HostTest, CleanupAndReRegistrationDuringAHangLeaveOneThreadAndNothingBehind) {
  const int baseline = WarmBaseline();
  volume_.Hang("hung");
  Ask("add " + Drive("hung"));
  ASSERT_TRUE(volume_.WaitHung("hung", 1));
  EXPECT_EQ(Threads(), baseline + 1);

  Ask("cleanup");
  EXPECT_EQ(Ask("check " + Drive("hung")), Unregistered);
  for (int cycle = 0; cycle < 5; ++cycle) {
    Ask("add " + Drive("hung"));
    EXPECT_EQ(Ask("check " + Drive("hung")), NoReading);
    Ask("cleanup");
  }
  EXPECT_EQ(Threads(), baseline + 1) << "a registration during the hang started another poller";
  EXPECT_EQ(volume_.Hung("hung"), 1);

  volume_.Release("hung", 5 * GiB);
  EXPECT_TRUE(WaitThreads(baseline));
  EXPECT_EQ(Ask("check " + Drive("hung")), Unregistered);
}

TEST_P(HostTest, UnloadWithPollersRunningThenExitWhileOneIsStuck) {
  ASSERT_NO_FATAL_FAILURE(AddFineAndHungDrives());
  ASSERT_EQ(Ask("unload"), "ok");

  // The pollers go on after the unload; a released query must not crash.
  volume_.Release("hung", 2 * GiB);
  ASSERT_TRUE(volume_.WaitHung("hung", 0));
  volume_.Hang("hung");
  ASSERT_TRUE(volume_.WaitHung("hung", 1));
  EXPECT_GT(Threads(), 0);

  // exit() runs static destructors while a poller waits on a hung query.
  ASSERT_EQ(Ask("exit 0"), "ok");
  if (GetParam().wine) {
    // Wine's poller is stuck in the kernel itself: the process can finish
    // only once the volume lets that query go.
    EXPECT_EQ(host_->Wait(1s), -1);
    volume_.Release("hung", GiB);
  } else if (!SHAREGAUGE_EMULATED) {
    // On Linux the helper process is stuck instead, and the host ends at once.
    EXPECT_EQ(host_->Wait(500ms * TestTimeScale()), 0) << "the host waited for the hung share";
  }
  EXPECT_EQ(host_->Wait(60s), 0);
}

TEST_P(HostTest, LoadRegisterCleanupUnloadCyclesLeaveNoThreads) {
  const int baseline = WarmBaseline();
  ASSERT_EQ(Ask("unload"), "ok");  // the cycles load their own
  volume_.Free("cycled", GiB);
  EXPECT_EQ(Ask("cycles 100 " + library_ + " " + Drive("cycled")), "ok");
  EXPECT_TRUE(WaitThreads(baseline));
  if (GetParam().wine) {
    EXPECT_TRUE(WaitAnswer("loaded " + library_, "0"));
  }
}

using WindowsHostTest = HostTest;

// A poller holds the DLL while it runs; once all have ended the host's
// FreeLibrary really unloads it.
TEST_P(WindowsHostTest, TheDllUnloadsOnceCleanedUpPollersHaveEnded) {
  ASSERT_NO_FATAL_FAILURE(AddFineAndHungDrives());
  Ask("cleanup");
  ASSERT_EQ(Ask("unload"), "ok");
  EXPECT_EQ(Ask("loaded " + library_), "1") << "unmapped under a poller stuck in its query";
  volume_.Release("hung", GiB);
  EXPECT_TRUE(WaitAnswer("loaded " + library_, "0"));
}

// A host that loads and unloads the DLL, cleaning up before each unload,
// gets back everything each load took: the library's state, its readers'
// counters and the C++ runtime's own pool.
TEST_P(WindowsHostTest, LoadCleanupUnloadCyclesLeakNothing) {
  ASSERT_EQ(Ask("unload"), "ok");  // the cycles load their own
  volume_.Free("cycled", GiB);
  const std::string cycles = " " + library_ + " " + Drive("cycled");
  ASSERT_EQ(Ask("cycles 20" + cycles), "ok");  // what a first load sets up for good
  const long long before = std::stoll(Ask("memory"));
  ASSERT_EQ(Ask("cycles 1000" + cycles), "ok");
  const long long grown = std::stoll(Ask("memory")) - before;
  EXPECT_LT(grown, 256 * 1024) << grown / 1000 << " bytes a cycle";
}

// What only Linux hosts meet. Prefork servers and multiprocessing load the
// library and then fork: the child has the parent's drives but none of its
// threads. A mount that ends leaves a plain folder of the disk below.
using LinuxHostTest = HostTest;

TEST_P(LinuxHostTest, AVolumeRootReadsNoReadingOnceUnmountedAndItsOwnValueOnceMountedAgain) {
  const std::string root = volume_.root();
  Ask("add " + root);
  ASSERT_TRUE(WaitReads(root, 1.0));
  volume_.Unmount();
  EXPECT_TRUE(WaitFor(root, NoReading)) << "the disk below the mount point was read as the volume";
  volume_.Mount();
  EXPECT_TRUE(WaitReads(root, 1.0));
}

// A FUSE mount made without allow_other lets in only the user who made it:
// for any other, statfs of its root succeeds with nothing but the type, and
// a folder on it is refused. Both are a denial, never a reading of 0 bytes.
TEST_P(LinuxHostTest, AFuseMountThatDoesNotLetTheCallerInReadsNoReading) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read root's FUSE mount as another user";
  volume_.Free("share", GiB);
  ASSERT_EQ(Ask("become 65534 65534"), "ok");  // nobody, nogroup
  const std::string paths[] = {volume_.root(), Drive("share")};
  for (const std::string& path : paths) Ask("add " + path);
  // A denial reads as the registration does; a wrong reading comes within
  // the first period: three are watched.
  for (const std::string& path : paths)
    EXPECT_FALSE(WaitUntil([&] { return Ask("check " + path) != NoReading; }, 3s, 20ms))
        << path << " reads " << Ask("check " + path);
}

TEST_P(LinuxHostTest, AChildFollowsTheVolumeWithPollersOfItsOwnAndLeavesTheParentAlone) {
  const int parentBaseline = WarmBaseline();
  volume_.Free("fine", GiB);
  Ask("add " + Drive("fine"));
  ASSERT_TRUE(WaitReads(Drive("fine"), 1.0));

  ASSERT_EQ(Ask("fork"), "child");
  const int childBaseline = Threads();
  EXPECT_EQ(Ask("check " + Drive("fine")), "1 " + Bits(1.0)) << "the reading at the fork is kept";
  volume_.Free("fine", 2 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 2.0));
  // The starter that started the poller ends a moment after it: wait for it.
  EXPECT_TRUE(WaitThreads(childBaseline + 1));
  Ask("add " + Drive("fine"));
  EXPECT_TRUE(WaitReads(Drive("fine"), 2.0));
  EXPECT_TRUE(WaitThreads(childBaseline + 1)) << "a re-add in the child started a second poller";
  Ask("cleanup");
  EXPECT_EQ(Ask("check " + Drive("fine")), Unregistered);
  EXPECT_TRUE(WaitThreads(childBaseline));
  ASSERT_EQ(Ask("exit 0"), "ok");
  ASSERT_EQ(host_->ReadLine(60s), "child exited 0");

  EXPECT_EQ(Threads(), parentBaseline + 1);
  volume_.Free("fine", 3 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 3.0));
}

// A prefork worker that reads only a healthy share gets a poller for it
// alone: none is stuck on the hung share its parent registered, so it can
// end; and no descriptor of the parent's hung query keeps the share busy.
TEST_P(LinuxHostTest, AChildPollsOnlyThePathsItUses) {
  AddFineAndHungDrives();
  const bool helped = !SHAREGAUGE_EMULATED;  // qemu-user cannot start the target's helper here
  if (helped) {
    EXPECT_EQ(Ask("fds socket:"), "1") << "the parent has no socket to its helper";
  }
  ASSERT_EQ(Ask("fork"), "child");
  EXPECT_EQ(Ask("fds " + volume_.root()), "0") << "the child inherited a descriptor on the share";
  EXPECT_EQ(Ask("fds socket:"), "0") << "the child kept the parent's socket to its helper";
  const int childBaseline = Threads();
  volume_.Free("fine", 2 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 2.0));
  EXPECT_TRUE(WaitThreads(childBaseline + 1)) << "the child has a poller for a path it never used";
  EXPECT_EQ(volume_.Hung("hung"), 1) << "the child queried the hung share";
  if (helped) {
    EXPECT_EQ(Ask("fds socket:"), "1") << "the child has no helper of its own";
  }
  ASSERT_EQ(Ask("exit 0"), "ok");
  EXPECT_EQ(host_->ReadLine(60s), "child exited 0");
  // The parent's helper serves it still.
  volume_.Free("fine", 3 * GiB);
  EXPECT_TRUE(WaitReads(Drive("fine"), 3.0));
}

// The host's own fork handlers: one that takes a lock of the host's while a
// reader holds it, and one that adds a path in the child.
TEST_P(LinuxHostTest, TheHostsOwnForkHandlersNeitherDeadlockNorLoseAnAdd) {
  volume_.Free("fine", GiB);
  Ask("add " + Drive("fine"));
  EXPECT_EQ(Ask("lockedforks 50 " + Drive("fine")), "ok");
  EXPECT_EQ(Ask("addinchild " + Drive("other")), "ok");
}

// A host's prepare handler that waits for a lock of the host's, which another
// host thread holds across an add: the library holds no lock across the
// host's handlers, so neither waits for the other, and a child forked while
// that add was inside the library still works.
TEST_P(LinuxHostTest, AHostLockHeldAcrossAnAddNeverDeadlocksAFork) {
  volume_.Free("fine", GiB);
  EXPECT_EQ(Ask("lockedaddforks 50 " + Drive("fine")), "ok");
  // Children that work after a fork made while other threads run deadlock
  // on a sanitizer's allocator, and on qemu-user's own locks.
  if (SHAREGAUGE_FORK_WHILE_BUSY && !SHAREGAUGE_EMULATED) {
    EXPECT_EQ(Ask("lockedaddforkswork 30 " + Drive("fine")), "ok");
  }
}

// A grandchild whose host child handler reads a path that its parent never
// used queues that path's poller from inside the handler, before the
// library's own handler has run: what its clean-ups forget is still freed.
TEST_P(LinuxHostTest, AGrandchildWhoseHostChildHandlerReadsStillFreesWhatCleanupsForget) {
  volume_.Free("fine", GiB);
  Ask("add " + Drive("fine"));
  ASSERT_TRUE(WaitReads(Drive("fine"), 1.0));
  ASSERT_EQ(Ask("fork"), "child");
  EXPECT_EQ(Ask("heapinchild " + Drive("fine")), "ok");
  ASSERT_EQ(Ask("exit 0"), "ok");
  ASSERT_EQ(host_->ReadLine(60s), "child exited 0");
}

TEST_P(LinuxHostTest, ForksWhileOtherThreadsAddReadAndCleanUpLeaveEveryChildWorking) {
  if (!SHAREGAUGE_FORK_WHILE_BUSY)
    GTEST_SKIP() << "this sanitizer's allocator deadlocks such children itself";
  // Seen: the child waits on a futex in qemu's own data, not the guest's.
  if (SHAREGAUGE_EMULATED)
    GTEST_SKIP() << "qemu-user can deadlock a child forked while other threads run, on a lock of its own";
  volume_.Free("fine", GiB);
  EXPECT_EQ(Ask("forks 60 " + Drive("fine")), "ok");
}

// However the host ends while a FUSE share hangs, it is gone from the
// process table at once: the query that the kernel holds is the helper
// process's, which ends by itself once the share answers.
TEST_P(LinuxHostTest, AHostEndsAtOnceHoweverAHungFuseShareHoldsItsQuery) {
  if (SHAREGAUGE_EMULATED)
    GTEST_SKIP() << "qemu-user cannot start the target's helper program here (no binfmt handler for it), so "
                    "the query runs in the host, which the fallback tests cover";
  const struct {
    const char* how;
    int signal;  // 0: the host's own exit()
  } ends[] = {{"exit", 0}, {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}};
  for (const auto& end : ends) {
    volume_.Hang("hung");
    if (host_ == nullptr) {
      host_ = std::make_unique<LineProcess>(TargetCommand(SHAREGAUGE_LINUX_HOST));
      ASSERT_EQ(Ask("load " + library_), "ok");
    }
    Ask("add " + Drive("hung"));
    ASSERT_TRUE(volume_.WaitHung("hung", 1)) << end.how;
    const auto started = std::chrono::steady_clock::now();
    if (end.signal == 0)
      ASSERT_EQ(Ask("exit 0"), "ok");
    else
      host_->Kill(end.signal);
    EXPECT_NE(host_->Wait(500ms * TestTimeScale()), -1) << end.how << ": the host waited for the hung share";
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(host_->Wait(60s), 0) << end.how;
    std::printf("%s: the host was gone %.3f s after it\n", end.how, took);
    volume_.ReleaseHangs();
    host_.reset();
  }
  host_ = std::make_unique<LineProcess>(TargetCommand(SHAREGAUGE_LINUX_HOST));  // for TearDown
  ASSERT_EQ(Ask("load " + library_), "ok");
}

std::string KindName(const ::testing::TestParamInfo<HostKind>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Linux, HostTest, ::testing::Values(HostKind{"SharedObject", false}), KindName);
INSTANTIATE_TEST_SUITE_P(Linux, LinuxHostTest, ::testing::Values(HostKind{"SharedObject", false}), KindName);
#if SHAREGAUGE_WITH_WINE
INSTANTIATE_TEST_SUITE_P(Wine, HostTest, ::testing::Values(HostKind{"Dll", true}), KindName);
INSTANTIATE_TEST_SUITE_P(Wine, WindowsHostTest, ::testing::Values(HostKind{"Dll", true}), KindName);
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsHostTest);
#endif

}  // namespace
