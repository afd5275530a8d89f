// The Linux free-space query itself, on real directories.
#include "platform.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <string>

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

}  // namespace
