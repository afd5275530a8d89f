// The Linux OS layer itself: the free-space query on real directories, and
// the poller threads it starts.
#include "platform.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sharegauge.h"

namespace {

std::uint64_t StatvfsFreeBytes(const std::string& path) {
  struct statvfs volume {};
  EXPECT_EQ(statvfs(path.c_str(), &volume), 0);
  return std::uint64_t{volume.f_bfree} * volume.f_frsize;
}

TEST(PlatformTest, ARealDirectoryReadsTheVolumesTotalFreeBytes) {
  char folder[] = "/tmp/sharegauge-platform-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::uint64_t before = StatvfsFreeBytes(folder);
  std::uint64_t freeBytes = 0;
  ASSERT_TRUE(sharegauge::QueryFreeBytes(folder, freeBytes));
  const std::uint64_t after = StatvfsFreeBytes(folder);
  rmdir(folder);
  // Other processes write meanwhile: the reading lies within what was seen
  // around it, give or take a little.
  const std::uint64_t slack = std::uint64_t{64} << 20;
  EXPECT_GE(freeBytes + slack, std::min(before, after));
  EXPECT_LE(freeBytes, std::max(before, after) + slack);
}

TEST(PlatformTest, PathsThatCannotBeQueriedFail) {
  for (const std::string path : {"/nonexistent/sharegauge", "", "relative/nowhere"}) {
    std::uint64_t freeBytes = 0;
    EXPECT_FALSE(sharegauge::QueryFreeBytes(path, freeBytes)) << '"' << path << '"';
  }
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsNamed("sharegauge") != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ThreadsNamed("sharegauge"), 1);
  CleanupAllNetworkDrives();
}

}  // namespace
