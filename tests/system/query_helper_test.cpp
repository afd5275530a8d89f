// The Linux query of a FUSE volume through the helper process, on the FUSE
// test volume: what it answers, that a hung request holds no thread of this
// process, and every way the helper can fail, each of which runs the query
// here instead and says why.
#include "query_helper.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "sharegauge.h"
#include "test_volume.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using sharegauge::QueryVolume;
using sharegauge::VolumeAnswer;
using sharegauge::VolumeMemo;
constexpr auto GiB = static_cast<std::uint64_t>(SHAREGAUGE_BYTES_PER_GIB);

std::string FirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// This process's helpers: its children that run the helper program.
std::vector<pid_t> Helpers() {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;)
      if (FirstLine("/proc/" + std::to_string(child) + "/comm") ==
          std::string(sharegauge::QueryHelperName).substr(0, 15))
        found.push_back(child);
  }
  return found;
}

// Threads of this process that wait in a FUSE request.
int ThreadsInAFuseRequest() {
  int held = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string wchan = FirstLine((task.path() / "wchan").string());
    if (wchan.find("fuse") != std::string::npos || wchan.find("request_wait_answer") != std::string::npos)
      ++held;
  }
  return held;
}

class QueryHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SHAREGAUGE_EMULATED)
      GTEST_SKIP() << "qemu-user cannot start the target's helper program here (no binfmt handler for it)";
    sharegauge::QueryHelperProgramForTests = nullptr;
    sharegauge::RetryQueryHelperNow();
    const rlimit noCore{0, 0};  // a helper made to crash leaves no core file
    setrlimit(RLIMIT_CORE, &noCore);
  }
  void TearDown() override {
    volume_.ReleaseHangs();
    sharegauge::QueryHelperProgramForTests = nullptr;
    sharegauge::RetryQueryHelperNow();
    // Every helper ends once no query holds it.
    EXPECT_TRUE(WaitUntil([] { return Helpers().empty(); }, 10s)) << "a helper outlived its queries";
  }
  std::string Path(const std::string& name) { return volume_.root() + "/" + name; }

  TestVolume volume_;
};

TEST_F(QueryHelperTest, AFuseVolumeIsQueriedByTheHelperWithTheSameAnswerAsHere) {
  volume_.Free("share", 3 * GiB);
  VolumeMemo memo;
  VolumeAnswer there, here;
  ASSERT_TRUE(QueryVolume(Path("share"), memo, there));
  EXPECT_EQ(there.helperFailure, nullptr) << there.helperFailure << " " << there.helperFailureNumber;
  EXPECT_NE(memo.helper, nullptr) << "the query did not go to the helper";
  EXPECT_EQ(Helpers().size(), 1u);
  ASSERT_TRUE(sharegauge::QueryVolumeInProcess(Path("share"), memo, here));
  EXPECT_EQ(there.freeBytes, 3 * GiB);
  const auto fields = [](const VolumeAnswer& a) {
    return std::vector<std::uint64_t>{a.freeBytes,
                                      a.availBytes,
                                      a.totalBytes,
                                      a.files,
                                      a.filesFree,
                                      a.readOnly,
                                      a.mountRoot,
                                      a.mountRootKnown,
                                      a.networkOrFuse,
                                      a.fuse,
                                      a.meantForNetworkOrFuse};
  };
  EXPECT_EQ(fields(there), fields(here));

  // A failing share fails alike, with its errno.
  volume_.Fail("share");
  VolumeAnswer failed;
  EXPECT_FALSE(QueryVolume(Path("share"), memo, failed));
  EXPECT_EQ(failed.error, EIO);
  EXPECT_EQ(failed.helperFailure, nullptr);

  // A local path never goes there, and lets the helper go.
  VolumeAnswer local;
  EXPECT_TRUE(QueryVolume("/", local));
  memo.helper.reset();
  EXPECT_TRUE(WaitUntil([] { return Helpers().empty(); }, 10s)) << "the helper outlived its last hold";
}

TEST_F(QueryHelperTest, AHungFuseRequestHoldsTheHelperAndNoThreadHere) {
  volume_.Free("fine", GiB);
  volume_.Hang("hung");
  VolumeAnswer hung;
  bool answered = false;
  std::thread waiting([&] {
    VolumeMemo memo;
    answered = QueryVolume(Path("hung"), memo, hung);
  });
  ASSERT_TRUE(volume_.WaitHung("hung", 1));
  EXPECT_EQ(ThreadsInAFuseRequest(), 0) << "a thread of this process is in the FUSE request";
  // Another path of the same helper answers meanwhile.
  VolumeMemo memo;
  VolumeAnswer fine;
  ASSERT_TRUE(QueryVolume(Path("fine"), memo, fine));
  EXPECT_EQ(fine.freeBytes, GiB);
  EXPECT_EQ(fine.helperFailure, nullptr);
  EXPECT_EQ(Helpers().size(), 1u) << "one helper serves every path";
  volume_.Release("hung", 2 * GiB);
  waiting.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(hung.freeBytes, 2 * GiB);
  EXPECT_EQ(hung.helperFailure, nullptr);
}

// Each failure: the query runs here and answers right, says why; queries
// within the retry period run here too, without starting a helper each;
// and a helper that can start again is used again by itself.
TEST_F(QueryHelperTest, EveryWayTheHelperFailsFallsBackToTheQueryHereSayingWhy) {
  const struct {
    const char* name;
    const char* program;  // null: the real one
    int killWith;         // kills the real helper after a first answer
    const char* why;
    int number;
  } cases[] = {
      {"missing", "/nonexistent/sharegauge-query", 0, "the helper program was not found", ENOENT},
      {"not the helper", "/bin/false", 0, "the helper exited with status", 1},
      {"killed", nullptr, SIGKILL, "the helper was killed by signal", SIGKILL},
      // SIGABRT, as an abort() sends it: the sanitizers take a SIGSEGV sent by kill for a fault of their own.
      {"crashed", nullptr, SIGABRT, "the helper was killed by signal", SIGABRT},
  };
  std::uint64_t bytes = GiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharegauge::RetryQueryHelperNow();
    sharegauge::QueryHelperProgramForTests = c.program;
    VolumeMemo memo;
    VolumeAnswer answer;
    volume_.Free("share", bytes += GiB);
    if (c.killWith != 0) {
      ASSERT_TRUE(QueryVolume(Path("share"), memo, answer));
      ASSERT_EQ(answer.helperFailure, nullptr);
      ASSERT_EQ(Helpers().size(), 1u);
      const pid_t helper = Helpers()[0];
      kill(helper, c.killWith);
      ASSERT_TRUE(WaitUntil([&] {
        const std::string stat = FirstLine("/proc/" + std::to_string(helper) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
      })) << "the helper did not end";
      volume_.Free("share", bytes += GiB);
    }
    answer = {};
    ASSERT_TRUE(QueryVolume(Path("share"), memo, answer));
    EXPECT_EQ(answer.freeBytes, bytes) << "the query here did not answer right";
    ASSERT_NE(answer.helperFailure, nullptr) << "it says nothing of the helper's failure";
    EXPECT_STREQ(answer.helperFailure, c.why);
    EXPECT_EQ(answer.helperFailureNumber, c.number);
    answer = {};
    ASSERT_TRUE(QueryVolume(Path("share"), memo, answer));
    EXPECT_STREQ(answer.helperFailure, c.why) << "tried again at once";
    EXPECT_TRUE(Helpers().empty());

    sharegauge::QueryHelperProgramForTests = nullptr;
    EXPECT_TRUE(WaitUntil(
        [&] {
          answer = {};
          return QueryVolume(Path("share"), memo, answer) && answer.helperFailure == nullptr;
        },
        10s, 50ms))
        << "the helper was not tried again";
    EXPECT_EQ(answer.freeBytes, bytes);
  }
}

// Makes execve fail with EPERM on this thread and those it starts, as a
// sandbox's filter does.
bool RefuseExec() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(QueryHelperTest, AStartThatASeccompFilterRefusesFallsBack) {
  volume_.Free("share", 5 * GiB);
  const std::string path = Path("share");
  const pid_t child = fork();
  if (child == 0) {
    alarm(30 * TestTimeScale());
    if (!RefuseExec()) _exit(10);
    VolumeMemo memo;
    VolumeAnswer answer;
    if (!QueryVolume(path, memo, answer) || answer.freeBytes != 5 * GiB) _exit(11);
    if (answer.helperFailure == nullptr ||
        std::strcmp(answer.helperFailure, "the helper could not be started") != 0)
      _exit(12);
    _exit(answer.helperFailureNumber == EPERM ? 0 : 13);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: wrong answer, 12: wrong reason, 13: wrong errno";
}

}  // namespace
