// Many host threads registering, reading and cleaning up at random while the
// query answers, fails and blocks at random: every read must be one of the
// three things a read may be, and nothing may be left running afterwards.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "fresh_library_test.h"
#include "process_threads.h"

namespace {

using namespace std::chrono_literals;

using StressTest = FreshLibraryTest;

// What a read may give while anything goes on: not registered (0 and +0.0),
// NoReading, or a value that some query of the path really answered.
bool IsPromisedRead(const std::string& path, const Check& check) {
  if (check.found == 0) return check.bits == 0;
  if (check.found != 1) return false;
  if (check.bits == NoReadingBits) return true;
  const double value = check.value();
  if (!(value >= 0)) return false;
  const auto bytes = static_cast<std::uint64_t>(value * 0x1p30);
  return fake::Answered(path, bytes) && static_cast<double>(bytes) / static_cast<double>(GiB) == value;
}

TEST_F(StressTest, RandomRegistrationsReadsAndCleanupsOverAChaoticQuery) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(R"(\\fileserver01\projects-)" + std::to_string(i) + "\\");
  std::thread([] {}).join();  // sanitizers start a helper thread with the first thread
  const int baseline = ProcessThreads();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, badReads{0};

  std::thread chaos([&] {
    std::mt19937_64 random(1);
    while (!stop) {
      const std::string& path = paths[random() % paths.size()];
      switch (random() % 3) {
        case 0:
          fake::Answer(path, (random() % 4096) * (GiB / 16));
          break;
        case 1:
          fake::Fail(path);
          break;
        default:
          fake::Block(path);
          break;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937_64 random(100 + t);
      while (!stop) {
        const std::string& path = paths[random() % paths.size()];
        const auto dice = random() % 1000;
        if (dice < 150) {
          AddNetworkDrive(path.c_str());
        } else if (dice < 152) {
          CleanupAllNetworkDrives();
        } else {
          ++reads;
          if (!IsPromisedRead(path, CheckBits(path))) ++badReads;
        }
      }
    });
  }
  std::this_thread::sleep_for(10s);  // the run's length, not a wait for an event
  stop = true;
  for (auto& host : hosts) host.join();
  chaos.join();

  EXPECT_EQ(badReads, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 1000);
  // The last clean-up's pollers are still ending: at most one a path once they have.
  EXPECT_TRUE(WaitUntil([&] { return fake::LiveThreads() <= static_cast<int>(paths.size()); }))
      << fake::LiveThreads() << " pollers for " << paths.size() << " paths";
  CleanupAllNetworkDrives();
  fake::Reset();
  ASSERT_TRUE(WaitUntil([] { return fake::LiveThreads() == 0; }, 30s));
  // No more threads than before: none of the test's is left (under an
  // emulator, a helper thread of its own may have ended meanwhile).
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= baseline; }, 30s))
      << ProcessThreads() << " threads, " << baseline << " before";
  for (const auto& path : paths) EXPECT_TRUE(ReadsUnregistered(path));
}

}  // namespace
