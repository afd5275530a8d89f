// How pollers live: one per registered path, stopped promptly by a clean-up,
// never reviving a forgotten drive, never making a read wait.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "drive_state.h"
#include "fresh_library_test.h"

namespace {

using namespace std::chrono_literals;
using PollersTest = FreshLibraryTest;

std::vector<std::string> Paths(int count, const std::string& prefix = R"(\\fileserver01\projects-)") {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i) + "\\");
  return paths;
}

bool NoPollers() { return fake::LiveThreads() == 0; }

// Registers each path, its queries answering `freeBytes`.
void AddAnswering(const std::vector<std::string>& paths, std::uint64_t freeBytes) {
  for (const auto& path : paths) {
    fake::Answer(path, freeBytes);
    AddNetworkDrive(path.c_str());
  }
}

TEST_F(PollersTest, CleanupForgetsEveryDriveAndEndsEveryPoller) {
  const auto paths = Paths(5);
  AddAnswering(paths, GiB);
  for (const auto& path : paths) ASSERT_TRUE(WaitUntil([&] { return Reads(path, 1.0); }));

  CleanupAllNetworkDrives();
  for (const auto& path : paths) EXPECT_TRUE(ReadsUnregistered(path));
  ASSERT_TRUE(WaitUntil(NoPollers));
  for (const auto& path : paths) EXPECT_TRUE(ReadsUnregistered(path));

  CleanupAllNetworkDrives();  // a second clean-up changes nothing
  EXPECT_TRUE(ReadsUnregistered(paths[0]));
}

// Whatever a host does to a path while its query hangs, the path keeps one
// poller, and what the query finally answers never brings back a forgotten path.
TEST_F(PollersTest, AHungQueryThroughCleanupsAndRegistrationsKeepsOnePollerAndRevivesNothing) {
  const struct {
    const char* name;
    int cycles;
    bool cleanup, registerAgain;
  } cases[] = {
      {"cleaned up", 1, true, false},
      {"registered again", 1, false, true},
      {"cleaned up and registered again, 50 times", 50, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/mnt/hung/") + c.name;
    const int pollersBefore = fake::ThreadsStarted();
    ASSERT_TRUE(AddHung(path));
    for (int cycle = 0; cycle < c.cycles; ++cycle) {
      if (c.cleanup) {
        CleanupAllNetworkDrives();
        EXPECT_TRUE(ReadsUnregistered(path));
      }
      if (c.registerAgain) {
        AddNetworkDrive(path.c_str());
        EXPECT_TRUE(ReadsNoReading(path));
      }
    }
    EXPECT_EQ(fake::ThreadsStarted() - pollersBefore, 1);
    EXPECT_EQ(fake::LiveThreads(), 1);

    fake::Answer(path, 6 * GiB);  // the hung query now returns
    if (c.registerAgain) {
      EXPECT_TRUE(WaitUntil([&] { return Reads(path, 6.0); }))
          << "the surviving poller serves the registration";
      CleanupAllNetworkDrives();
    }
    ASSERT_TRUE(WaitUntil(NoPollers));
    EXPECT_TRUE(ReadsUnregistered(path));
  }
}

TEST_F(PollersTest, ReRegisteringASleepingPathResetsItAndQueriesAtOnce) {
  const std::string path = "/mnt/share";
  fake::Answer(path, 4 * GiB);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(WaitUntil([&] { return Reads(path, 4.0); }));

  fake::Answer(path, 5 * GiB);
  AddNetworkDrive(path.c_str());
  // One read, never the old 4.0: two could see NaN and then 5.0.
  const Check reset = CheckBits(path);
  EXPECT_EQ(reset.found, 1);
  EXPECT_TRUE(reset.bits == NoReadingBits || reset.value() == 5.0) << reset.value();
  ASSERT_TRUE(WaitUntil([&] { return Reads(path, 5.0); }));
  const auto times = fake::QueryTimes(path);
  ASSERT_GE(times.size(), 2u);
  EXPECT_LT(times[1] - times[0], std::chrono::milliseconds(sharegauge::PollPeriod) * 9 / 10 * TestTimeScale())
      << "the re-registered path waited for its period";
  EXPECT_EQ(fake::ThreadsStarted(), 1);
  EXPECT_EQ(fake::LiveThreads(), 1);
}

TEST_F(PollersTest, RegistrationAfterCleanupPollsAgain) {
  const std::string path = "/mnt/share";
  fake::Answer(path, 2 * GiB);
  for (int round = 0; round < 3; ++round) {
    AddNetworkDrive(path.c_str());
    ASSERT_TRUE(WaitUntil([&] { return Reads(path, 2.0); }));
    CleanupAllNetworkDrives();
    EXPECT_TRUE(ReadsUnregistered(path));
  }
  ASSERT_TRUE(WaitUntil(NoPollers));
  EXPECT_LE(fake::ThreadsStarted(), 3);
}

TEST_F(PollersTest, ReadsReturnWhileEveryQueryIsBlocked) {
  const auto paths = Paths(20);
  for (const auto& path : paths) {
    fake::Block(path);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& path : paths) ASSERT_TRUE(WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));

  // Reads run on a thread of their own, detached, so that a read that waits
  // fails the test at the deadline instead of hanging it.
  auto wrong = std::make_shared<std::atomic<int>>(-1);
  std::thread([paths, wrong] {
    int count = 0;
    for (int round = 0; round < 1000; ++round)
      for (const auto& path : paths) count += ReadsNoReading(path) ? 0 : 1;
    *wrong = count;
  }).detach();
  ASSERT_TRUE(WaitUntil([&] { return *wrong >= 0; }, 30s)) << "a read waited on a query";
  EXPECT_EQ(*wrong, 0);
  // A new registration is not held up by the hung ones either.
  fake::Answer("/mnt/fine", GiB);
  AddNetworkDrive("/mnt/fine");
  EXPECT_TRUE(WaitUntil([] { return Reads("/mnt/fine", 1.0); }));
}

TEST_F(PollersTest, CleanupEndsSleepingPollersLongBeforeTheirPeriod) {
  const auto paths = Paths(300);  // enough that the wake-up passes through many hands
  AddAnswering(paths, GiB);
  for (const auto& path : paths) ASSERT_TRUE(WaitUntil([&] { return Reads(path, 1.0); }));

  const auto start = fake::Clock::now();
  CleanupAllNetworkDrives();
  ASSERT_TRUE(WaitUntil(NoPollers));
  // A plain sleep would keep them for most of a second.
  EXPECT_LT(fake::Clock::now() - start, 500ms * TestTimeScale());
}

// A query that takes 300 ms: the period starts once its answer is stored.
TEST_F(PollersTest, QueriesComeOneSecondApartCountedAfterTheStore) {
  const std::string path = "/mnt/share";
  fake::Answer(path, GiB, {}, 300ms);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(WaitUntil([&] { return fake::QueriesStarted(path) >= 3; }));
  const auto times = fake::QueryTimes(path);
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], sharegauge::PollPeriod + 300ms);
}

// Out of threads (a pids limit), a path waits with NoReading; the library
// tries again by itself, without any call of the host: the starter, or if
// even that was refused, the next poller that stores.
TEST_F(PollersTest, APollerThatCouldNotStartComesBackByItself) {
  const struct {
    const char* name;
    int refusedStarts;  // the poller's, the starter's, the first retry of the starter
  } cases[] = {{"the poller refused", 1}, {"the starter refused too", 3}};
  fake::Answer("/mnt/polling", GiB);
  AddNetworkDrive("/mnt/polling");
  ASSERT_TRUE(WaitUntil([] { return Reads("/mnt/polling", 1.0); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/mnt/") + c.name;
    fake::Answer(path, 2 * GiB);
    fake::FailThreadStarts(c.refusedStarts);
    AddNetworkDrive(path.c_str());
    EXPECT_TRUE(WaitUntil([&] { return fake::Answered(path, 2 * GiB); }));
    EXPECT_TRUE(WaitUntil([&] { return Reads(path, 2.0); }));
  }
  EXPECT_TRUE(WaitUntil([] { return fake::LiveThreads() == 3; })) << "the starter outlived its work";
}

// At a thread limit a read stays a read: the retries of a refused start are
// bounded in time, never one thread start per call.
TEST_F(PollersTest, ReadsAtAThreadLimitDoNotEachTryToStartAThread) {
  fake::Answer("/mnt/polling", GiB);
  AddNetworkDrive("/mnt/polling");
  ASSERT_TRUE(WaitUntil([] { return Reads("/mnt/polling", 1.0); }));
  fake::Answer("/mnt/waiting", 2 * GiB);
  fake::FailThreadStarts(1 << 30);
  AddNetworkDrive("/mnt/waiting");  // its poller and the starter refused
  ASSERT_TRUE(WaitUntil([] { return fake::StartsRefused() >= 2; }));
  const int refusedBefore = fake::StartsRefused();
  const auto began = fake::Clock::now();
  for (int read = 0; read < 100000; ++read) ASSERT_TRUE(Reads("/mnt/polling", 1.0));
  const auto seconds = std::chrono::duration<double>(fake::Clock::now() - began).count();
  // One try a period at most, from a read, an add or a poller's store.
  EXPECT_LE(fake::StartsRefused() - refusedBefore, 2 + static_cast<int>(seconds));
  fake::FailThreadStarts(0);
  EXPECT_TRUE(WaitUntil([] { return Reads("/mnt/waiting", 2.0); }));
}

// Out of memory while the starter copies out the waiting paths, they stay
// queued: a later try starts their pollers.
TEST_F(PollersTest, APathThatWaitsForItsPollerSurvivesTheStarterRunningOutOfMemory) {
  static std::atomic<int> failuresLeft;
  failuresLeft = 1;
  sharegauge::CopyingAwaitingPath = [] {
    if (failuresLeft.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  fake::Answer("/mnt/waiting", 2 * GiB);
  fake::FailThreadStarts(1);  // the poller's: the path waits for the starter
  AddNetworkDrive("/mnt/waiting");
  EXPECT_TRUE(WaitUntil([] { return Reads("/mnt/waiting", 2.0); }));
  EXPECT_LE(failuresLeft.load(), 0) << "the copy never failed";
  sharegauge::CopyingAwaitingPath = nullptr;
}

// A clean-up forgets the paths that wait for a poller: none starts for them.
TEST_F(PollersTest, ACleanupForgetsPathsWaitingForAPoller) {
  fake::Answer("/mnt/waiting", GiB);
  fake::FailThreadStarts(3);
  AddNetworkDrive("/mnt/waiting");  // the poller and the starter refused
  CleanupAllNetworkDrives();
  EXPECT_TRUE(ReadsUnregistered("/mnt/waiting"));  // which may start the starter, to find nothing
  ASSERT_TRUE(WaitUntil(NoPollers));
  EXPECT_EQ(fake::QueriesStarted("/mnt/waiting"), 0);
}

}  // namespace

namespace {

// A query in flight when its path is registered again answers for the
// registration before: its reading is thrown away and the poller asks again.
TEST_F(PollersTest, AnAnswerFromBeforeTheLatestRegistrationIsThrownAway) {
  const struct {
    const char* name;
    bool cleanupFirst;
  } cases[] = {{"registered again", false}, {"cleaned up and registered again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/mnt/repointed/") + c.name;
    ASSERT_TRUE(AddHung(path));
    if (c.cleanupFirst) CleanupAllNetworkDrives();
    AddNetworkDrive(path.c_str());

    fake::ReleaseBlocked(path, 7 * GiB);  // the old volume's answer
    ASSERT_TRUE(WaitUntil([&] { return fake::QueriesStarted(path) == 2 && fake::QueriesBlocked(path) == 1; }))
        << "the poller did not ask again at once";
    EXPECT_TRUE(ReadsNoReading(path));
    fake::Answer(path, 3 * GiB);
    EXPECT_TRUE(WaitUntil([&] { return Reads(path, 3.0); }));
    EXPECT_EQ(fake::LiveThreads(), 1);
    CleanupAllNetworkDrives();
    ASSERT_TRUE(WaitUntil(NoPollers));
  }
}

// A share's mount point whose share went away is a folder of the disk below,
// whose free space is not the share's.
TEST_F(PollersTest, AMountRootThatStopsBeingOneReadsNoReadingUntilMountedAgain) {
  const struct {
    std::uint64_t freeBytes;
    bool mountRoot;
    double expected;  // NaN for NoReading
  } steps[] = {
      {5 * GiB, true, 5.0}, {232 * GiB, false, NAN}, {231 * GiB, false, NAN},
      {6 * GiB, true, 6.0}, {7 * GiB, true, 7.0},    {232 * GiB, false, NAN},
  };
  const std::string share = "/mnt/share", folder = "/srv/folder";
  AddNetworkDrive(share.c_str());
  AddNetworkDrive(folder.c_str());  // never a mount root: unaffected
  for (const auto& step : steps) {
    SCOPED_TRACE(step.freeBytes / GiB);
    fake::Answer(share, step.freeBytes, {.mountRoot = step.mountRoot});
    fake::Answer(folder, step.freeBytes);
    const double folderValue = static_cast<double>(step.freeBytes / GiB);
    if (std::isnan(step.expected)) {
      // Within a period; once a later query has begun, this answer's fate is stored.
      ASSERT_TRUE(
          WaitUntil([&] { return Reads(folder, folderValue) && fake::Answered(share, step.freeBytes); }));
      const auto queries = fake::QueryTimes(share).size();
      ASSERT_TRUE(WaitUntil([&] { return fake::QueryTimes(share).size() > queries; }));
      EXPECT_TRUE(ReadsNoReading(share));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Reads(folder, folderValue) && Reads(share, step.expected); }));
    }
  }
}

}  // namespace

namespace {

// What the library learnt of a path's volume stays with the path: a share's
// path, or a folder inside it, that the disk below answers for once the
// share is gone reads NoReading, also across any number of clean-ups (with
// other paths registered between them) and a new registration. A local path
// registered on purpose keeps reading.
TEST_F(PollersTest, APathWhoseShareWentAwayReadsNoReadingAlsoAfterCleanupsAndReAdd) {
  const fake::Volume share{.mountRoot = true, .networkOrFuse = true};
  const fake::Volume folderInShare{.mountRoot = false, .networkOrFuse = true};
  const fake::Volume diskBelow{};
  const fake::Volume localVolumeRoot{.mountRoot = true};
  const struct {
    const char* name;
    fake::Volume first, then;
    int cleanups;  // before the path is added again
    bool readsThen;
  } cases[] = {
      {"share root, gone", share, diskBelow, 0, false},
      {"share root, gone, cleaned up and added again", share, diskBelow, 1, false},
      {"share root, gone, cleaned up twice and added again", share, diskBelow, 2, false},
      {"folder in a share, gone", folderInShare, diskBelow, 0, false},
      {"folder in a share, gone, cleaned up and added again", folderInShare, diskBelow, 1, false},
      {"folder in a share, gone, cleaned up three times and added again", folderInShare, diskBelow, 3, false},
      {"share root, mounted again", share, share, 2, true},
      // Answers from such a volume, whose facts replace the share's.
      {"share root, now a local volume's root", share, localVolumeRoot, 0, true},
      {"share root, now a local volume's root, cleaned up and added again", share, localVolumeRoot, 1, true},
      {"share root, now a folder of a share mounted above", share, folderInShare, 0, true},
      {"share root, now a folder of a share mounted above, cleaned up and added again", share, folderInShare,
       1, true},
      {"local folder", diskBelow, diskBelow, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/mnt/") + c.name;
    fake::Answer(path, 5 * GiB, c.first);
    AddNetworkDrive(path.c_str());
    ASSERT_TRUE(WaitUntil([&] { return Reads(path, 5.0); }));
    fake::Answer(path, 232 * GiB, c.then);
    for (int cleanup = 0; cleanup < c.cleanups; ++cleanup) {
      CleanupAllNetworkDrives();
      AddNetworkDrive("/mnt/another path between the clean-ups");
    }
    if (c.cleanups > 0) AddNetworkDrive(path.c_str());
    ASSERT_TRUE(WaitUntil([&] { return fake::Answered(path, 232 * GiB); }));
    const auto queries = fake::QueryTimes(path).size();
    ASSERT_TRUE(WaitUntil([&] { return fake::QueryTimes(path).size() > queries; }));
    if (c.readsThen)
      EXPECT_TRUE(Reads(path, 232.0));
    else
      EXPECT_TRUE(ReadsNoReading(path));
    CleanupAllNetworkDrives();
  }
}

// Where the read-only flag costs calls of its own that can reach the share
// (Windows), a host of the library alone never has it asked for; the
// watcher's detail has it asked apart, at a registration's first reading and
// then only every ReadOnlyAskedAgainAfter. Where the answer brings it
// (Linux), it is never asked apart.
TEST_F(PollersTest, TheReadOnlyFlagIsAskedApartOnlyWhereWantedAndNotBroughtAndLessOften) {
  const std::string host = R"(\\host\share\)", watcher = R"(\\watcher\share\)", brought = "/mnt/brought";
  fake::Answer(host, GiB, {.readOnlyApart = true});
  AddNetworkDrive(host.c_str());
  ASSERT_TRUE(WaitUntil([&] { return fake::QueriesStarted(host) >= 2; }));
  EXPECT_EQ(fake::QueriesAskingReadOnly(host), 0);

  sharegauge::WantReadOnlyFlags();
  fake::Answer(watcher, GiB, {.readOnlyApart = true});
  fake::Answer(brought, GiB);
  AddNetworkDrive(watcher.c_str());
  AddNetworkDrive(brought.c_str());
  ASSERT_TRUE(
      WaitUntil([&] { return fake::QueriesStarted(watcher) >= 3 && fake::QueriesStarted(brought) >= 3; }));
  static_assert(sharegauge::ReadOnlyAskedAgainAfter >= std::chrono::seconds(10));
  EXPECT_EQ(fake::QueriesAskingReadOnly(watcher), 1);
  EXPECT_EQ(fake::QueriesAskingReadOnly(brought), 0);
  EXPECT_EQ(fake::MemoRefreshes(watcher) + fake::MemoRefreshes(brought), 0) << "no memo was due";
  // Registered after a clean-up, the path is a new entry: asked at once.
  CleanupAllNetworkDrives();
  AddNetworkDrive(watcher.c_str());
  EXPECT_TRUE(WaitUntil([&] { return fake::QueriesAskingReadOnly(watcher) == 2; }));
}

// What is asked apart comes after the reading is stored: a question that
// never answers holds back neither that reading nor a clean-up of the other
// pollers, and what happens to its path meanwhile is as for a hung query.
TEST_F(PollersTest, AQuestionAskedBesideTheReadingThatDoesNotAnswerHoldsBackNoReading) {
  sharegauge::WantReadOnlyFlags();
  const struct {
    const char* question;
    fake::Volume volume;
  } questions[] = {
      {"read-only flag", {.readOnlyApart = true}},
      {"memo due again", {.factsDue = true}},
  };
  const struct {
    const char* name;
    bool registerAgain, cleanup;
  } cases[] = {
      {"registered again", true, false},
      {"cleaned up", false, true},
      {"cleaned up and registered again", true, true},
  };
  for (const auto& q : questions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(q.question) + ", " + c.name);
      const std::string path = std::string(R"(\\fileserver01\)") + q.question + "\\" + c.name + "\\";
      const auto others = Paths(3, std::string(R"(\\fileserver02\)") + q.question + "\\" + c.name + "-");
      AddAnswering(others, GiB);
      fake::Answer(path, 5 * GiB, q.volume);
      fake::BlockAskedApart(path);
      AddNetworkDrive(path.c_str());
      ASSERT_TRUE(WaitUntil([&] { return fake::AskedApartBlocked(path) == 1; }));
      EXPECT_TRUE(Reads(path, 5.0)) << "the reading waited for the question asked beside it";
      for (const auto& other : others) ASSERT_TRUE(WaitUntil([&] { return Reads(other, 1.0); }));

      fake::Answer(path, 6 * GiB, q.volume);
      const auto queries = fake::QueriesStarted(path);
      if (c.cleanup) {
        CleanupAllNetworkDrives();
        EXPECT_TRUE(ReadsUnregistered(path));
        EXPECT_TRUE(WaitUntil([] { return fake::LiveThreads() == 1; }))
            << "the pollers between queries waited for the one asking apart";
      }
      if (c.registerAgain) {
        AddNetworkDrive(path.c_str());
        EXPECT_TRUE(ReadsNoReading(path));
      }
      fake::ReleaseAskedApart(path);
      if (c.registerAgain) {
        // The registration's own query follows at once, not a period later.
        EXPECT_TRUE(WaitUntil([&] { return Reads(path, 6.0); }, 800ms));
        EXPECT_GT(fake::QueriesStarted(path), queries);
      } else {
        EXPECT_TRUE(WaitUntil(NoPollers));
        EXPECT_TRUE(ReadsUnregistered(path));
      }
      CleanupAllNetworkDrives();
      ASSERT_TRUE(WaitUntil(NoPollers));
    }
  }
}

// A share that failed to mount at boot leaves a local folder that the system
// means for a share: it reads NoReading until the share is mounted.
TEST_F(PollersTest, AFolderMeantForAShareThatIsNotMountedReadsNoReading) {
  const std::string path = "/mnt/never-mounted";
  fake::Answer(path, 232 * GiB, {.meantForNetworkOrFuse = true});
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(WaitUntil([&] { return fake::QueriesStarted(path) >= 2; }));
  EXPECT_TRUE(ReadsNoReading(path));
  fake::Answer(path, 5 * GiB, {.mountRoot = true, .networkOrFuse = true});
  EXPECT_TRUE(WaitUntil([&] { return Reads(path, 5.0); }));
}

// Described many at once, in any order and over several holds of the lock,
// each path gets what describing it alone gives: its own answer and its own
// running query; a path not registered gets an empty status.
TEST_F(PollersTest, DescribingManyPathsAtOnceGivesEachItsOwnStatusInAnyOrder) {
  const auto registered = Paths(150, "/mnt/many/");
  std::set<std::string> hung;
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (i % 7 == 0) {
      ASSERT_TRUE(AddHung(registered[i]));
      hung.insert(registered[i]);
    } else {
      AddAnswering({registered[i]}, (i + 1) * GiB);
    }
  }
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (hung.count(registered[i]) != 0) continue;
    ASSERT_TRUE(WaitUntil([&] { return Reads(registered[i], static_cast<double>(i + 1)); }));
  }
  auto sorted = registered;
  for (int i = 0; i < 20; ++i) sorted.push_back("/mnt/many/" + std::to_string(i * 7) + "-absent");
  std::sort(sorted.begin(), sorted.end());
  auto shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::string> repeated;  // each twice, then from the start again
  for (const auto& path : sorted) repeated.insert(repeated.end(), 2, path);
  repeated.insert(repeated.end(), sorted.begin(), sorted.end());
  const struct {
    const char* name;
    std::vector<std::string> paths;
  } orders[] = {
      {"in order", sorted},
      {"reversed", {sorted.rbegin(), sorted.rend()}},
      {"shuffled", shuffled},
      {"repeated", repeated},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    sharegauge::DriveStatus stale;  // what an unregistered path's status must not keep
    stale.reading = 1;
    stale.detail.answered = true;
    stale.queryingSince = std::chrono::steady_clock::now();
    std::vector<sharegauge::DriveStatus> statuses(order.paths.size(), stale);
    sharegauge::DescribeDrives(
        order.paths.size(), [&](std::size_t i) -> std::string_view { return order.paths[i]; },
        [&](std::size_t i) -> sharegauge::DriveStatus& { return statuses[i]; });
    for (std::size_t i = 0; i < order.paths.size(); ++i) {
      SCOPED_TRACE(order.paths[i]);
      const sharegauge::DriveStatus& status = statuses[i];
      sharegauge::DriveStatus alone;
      if (!sharegauge::DescribeDrive(order.paths[i], alone)) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(status.reading), NoReadingBits);
        EXPECT_FALSE(status.detail.answered);
        EXPECT_FALSE(status.queryingSince);
        continue;
      }
      EXPECT_EQ(status.detail.answered, alone.detail.answered);
      EXPECT_EQ(status.detail.freeBytes, alone.detail.freeBytes);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(status.reading), std::bit_cast<std::uint64_t>(alone.reading));
      if (hung.count(order.paths[i]) != 0) {
        EXPECT_TRUE(status.queryingSince);
        EXPECT_EQ(status.queryingSince, alone.queryingSince);
      }
    }
  }
}

}  // namespace

namespace {

// A child forked while its parent's query has not answered knows when that
// query began, so that a hang counts from its start there too; once a query
// of the child's own answers, only the child's queries count.
TEST_F(PollersTest, AChildForkedDuringAQueryKnowsWhenTheUnansweredQueryBegan) {
  const std::string path = "/mnt/slow-at-fork";
  fake::Answer(path, 2 * GiB);
  AddNetworkDrive(path.c_str());
  ASSERT_TRUE(WaitUntil([&] { return Reads(path, 2.0); }));
  // The next query takes long (a sleep, not a block, which a child's wait
  // could not share with the parent's).
  fake::Answer(path, 2 * GiB, {}, std::chrono::milliseconds(2000 * TestTimeScale()));
  sharegauge::DriveStatus parent;
  ASSERT_TRUE(WaitUntil([&] { return sharegauge::DescribeDrive(path, parent) && parent.queryingSince; }));
  const pid_t child = fork();
  if (child == 0) {
    sharegauge::DriveStatus status;
    if (!sharegauge::DescribeDrive(path, status) || status.queryingSince != parent.queryingSince) _exit(1);
    fake::Answer(path, 3 * GiB);
    if (!WaitUntil([&] { return Reads(path, 3.0); })) _exit(2);  // the read starts the child's own poller
    if (!sharegauge::DescribeDrive(path, status) ||
        (status.queryingSince && *status.queryingSince <= *parent.queryingSince))
      _exit(3);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(ExitCodeOfChild(child), 0)
      << "-1: the child did not exit, 1: the child did not know when the parent's query began, "
         "2: no reading of its own, 3: its own answer did not end the inherited query";
}

}  // namespace
