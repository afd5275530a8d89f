// How pollers live: one per registered path, stopped promptly by a clean-up,
// never reviving a forgotten drive, never making a read wait.
#include <future>
#include <thread>
#include <vector>

#include "monitor_test.h"

namespace {

using namespace std::chrono_literals;
using PollersTest = MonitorTest;

std::vector<std::string> Paths(int count, const std::string& prefix = R"(\\fileserver01\projects-)") {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i) + "\\");
  return paths;
}

bool NoPollers() { return fake::LivePollers() == 0; }

TEST_F(PollersTest, CleanupForgetsEveryDriveAndEndsEveryPoller) {
  const auto paths = Paths(5);
  for (const auto& path : paths) {
    fake::Answer(path, GiB);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& path : paths) ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 1.0); }));

  CleanupAllNetworkDrives();
  for (const auto& path : paths) EXPECT_TRUE(ReadsUnregistered(path));
  ASSERT_TRUE(fake::WaitUntil(NoPollers));
  for (const auto& path : paths) EXPECT_TRUE(ReadsUnregistered(path));

  CleanupAllNetworkDrives();  // a second clean-up changes nothing
  EXPECT_TRUE(ReadsUnregistered(paths[0]));
}

TEST_F(PollersTest, CleanupDuringABlockedQueryLetsNothingReappear) {
  const std::string path = "/mnt/hung";
  fake::Block(path);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(fake::WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));

  CleanupAllNetworkDrives();
  EXPECT_TRUE(ReadsUnregistered(path));
  fake::Answer(path, 9 * GiB);  // the hung query now returns a reading
  ASSERT_TRUE(fake::WaitUntil(NoPollers));
  EXPECT_TRUE(ReadsUnregistered(path));
  EXPECT_EQ(fake::QueriesStarted(path), 1);
}

TEST_F(PollersTest, ReRegisteringASleepingPathResetsItAndQueriesAtOnce) {
  const std::string path = "/mnt/share";
  fake::Answer(path, 4 * GiB);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 4.0); }));

  fake::Answer(path, 5 * GiB);
  AddNetworkDrive(path.c_str());
  EXPECT_TRUE(Reads(path, 5.0) || ReadsNoReading(path));  // never the old 4.0
  ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 5.0); }));
  const auto times = fake::QueryTimes(path);
  ASSERT_GE(times.size(), 2u);
  EXPECT_LT(times[1] - times[0], 900ms) << "the re-registered path waited for its period";
  EXPECT_EQ(fake::PollersStarted(), 1);
  EXPECT_EQ(fake::LivePollers(), 1);
}

TEST_F(PollersTest, ReRegistrationDuringABlockedQueryAddsNoPoller) {
  const std::string path = "/mnt/hung";
  fake::Block(path);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(fake::WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));
  AddNetworkDrive(path.c_str());
  EXPECT_TRUE(ReadsNoReading(path));
  EXPECT_EQ(fake::PollersStarted(), 1);

  fake::Answer(path, 3 * GiB);
  ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 3.0); }));
  EXPECT_EQ(fake::LivePollers(), 1);
}

TEST_F(PollersTest, AShareHungAcrossCleanupCyclesHoldsOnePoller) {
  const std::string path = "/mnt/hung";
  fake::Block(path);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(fake::WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));
  for (int cycle = 0; cycle < 50; ++cycle) {
    CleanupAllNetworkDrives();
    EXPECT_TRUE(ReadsUnregistered(path));
    AddNetworkDrive(path.c_str());
    EXPECT_TRUE(ReadsNoReading(path));
  }
  EXPECT_EQ(fake::PollersStarted(), 1);
  EXPECT_EQ(fake::LivePollers(), 1);

  // The surviving poller serves the latest registration.
  fake::Answer(path, 6 * GiB);
  ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 6.0); }));
  CleanupAllNetworkDrives();
  ASSERT_TRUE(fake::WaitUntil(NoPollers));
  EXPECT_TRUE(ReadsUnregistered(path));
}

TEST_F(PollersTest, RegistrationAfterCleanupPollsAgain) {
  const std::string path = "/mnt/share";
  fake::Answer(path, 2 * GiB);
  for (int round = 0; round < 3; ++round) {
    AddNetworkDrive(path.c_str());
    ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 2.0); }));
    CleanupAllNetworkDrives();
    EXPECT_TRUE(ReadsUnregistered(path));
  }
  ASSERT_TRUE(fake::WaitUntil(NoPollers));
  EXPECT_LE(fake::PollersStarted(), 3);
}

TEST_F(PollersTest, ReadsReturnWhileEveryQueryIsBlocked) {
  const auto paths = Paths(20);
  for (const auto& path : paths) {
    fake::Block(path);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& path : paths)
    ASSERT_TRUE(fake::WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));

  // Reads run apart so that a read that waits fails the test, not hangs it.
  auto reads = std::async(std::launch::async, [&] {
    int wrong = 0;
    for (int round = 0; round < 1000; ++round)
      for (const auto& path : paths) wrong += ReadsNoReading(path) ? 0 : 1;
    return wrong;
  });
  ASSERT_EQ(reads.wait_for(30s), std::future_status::ready) << "a read waited on a query";
  EXPECT_EQ(reads.get(), 0);
  // A new registration is not held up by the hung ones either.
  fake::Answer("/mnt/fine", GiB);
  AddNetworkDrive("/mnt/fine");
  EXPECT_TRUE(fake::WaitUntil([] { return Reads("/mnt/fine", 1.0); }));
}

TEST_F(PollersTest, CleanupEndsSleepingPollersLongBeforeTheirPeriod) {
  const auto paths = Paths(10);
  for (const auto& path : paths) {
    fake::Answer(path, GiB);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& path : paths) ASSERT_TRUE(fake::WaitUntil([&] { return Reads(path, 1.0); }));

  const auto start = fake::Clock::now();
  CleanupAllNetworkDrives();
  ASSERT_TRUE(fake::WaitUntil(NoPollers));
  // A plain sleep would keep them for most of a second.
  EXPECT_LT(fake::Clock::now() - start, 500ms);
}

TEST_F(PollersTest, QueriesComeOneSecondApartCountedAfterTheStore) {
  const std::string path = "/mnt/share";
  fake::Answer(path, GiB);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(fake::WaitUntil([&] { return fake::QueriesStarted(path) >= 3; }));
  const auto times = fake::QueryTimes(path);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s);
}

TEST_F(PollersTest, AFailedThreadStartLeavesThePathRegisteredWithNoReading) {
  const std::string path = "/mnt/share";
  fake::Answer(path, GiB);
  fake::FailThreadStarts(1);
  AddNetworkDrive(path.c_str());
  EXPECT_TRUE(ReadsNoReading(path));
  EXPECT_EQ(fake::LivePollers(), 0);

  AddNetworkDrive(path.c_str());  // a later registration gets its poller
  EXPECT_TRUE(fake::WaitUntil([&] { return Reads(path, 1.0); }));
  EXPECT_EQ(fake::LivePollers(), 1);
}

}  // namespace
