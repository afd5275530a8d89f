// Fixture for tests of the library over the fake query: every test starts
// with no drive, no poller and no setting left over from the last one.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <string>

#include "drive_state.h"
#include "fake_platform.h"
#include "sharegauge.h"

inline constexpr std::uint64_t NoReadingBits = SHAREGAUGE_NO_READING_BITS;
inline constexpr auto GiB = static_cast<std::uint64_t>(SHAREGAUGE_BYTES_PER_GIB);

struct Check {
  int32_t found;
  std::uint64_t bits;
  double value() const { return std::bit_cast<double>(bits); }
};

inline Check CheckBits(const std::string& path) {
  double reading = -1.0;
  const int32_t found = CheckNetworkDrive(path.c_str(), &reading);
  return {found, std::bit_cast<std::uint64_t>(reading)};
}

inline bool Reads(const std::string& path, double expected) {
  const Check check = CheckBits(path);
  return check.found == 1 && check.bits == std::bit_cast<std::uint64_t>(expected);
}

inline bool ReadsNoReading(const std::string& path) {
  const Check check = CheckBits(path);
  return check.found == 1 && check.bits == NoReadingBits;
}

inline bool ReadsUnregistered(const std::string& path) {
  const Check check = CheckBits(path);
  return check.found == 0 && check.bits == 0;
}

// Registers a path whose queries block, and waits until its poller is inside one.
inline bool AddHung(const std::string& path) {
  fake::Block(path);
  AddNetworkDrive(path.c_str());
  return WaitUntil([&] { return fake::QueriesBlocked(path) == 1; });
}

// The exit code of a forked `child`, waited for within the tests' deadline
// (killed after it); -1 where it did not exit by itself.
inline int ExitCodeOfChild(pid_t child) {
  int status = -1;
  if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FreshLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fake::LiveThreads(), 0); }
  void TearDown() override {
    CleanupAllNetworkDrives();
    fake::Reset();
    ASSERT_TRUE(WaitUntil([] { return fake::LiveThreads() == 0; }))
        << fake::LiveThreads() << " pollers outlived the test";
    sharegauge::ForgetWhatCleanupsKeep();
  }
};
