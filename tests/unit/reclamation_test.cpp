// Reads take no lock, so the memory a read holds must outlive every clean-up
// and growth that happens while it is held. A read is paused between its
// steps while generations are retired and freed around it; the address
// sanitizer build turns any early free into a failure.
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "drive_index.h"
#include "drive_poller.h"
#include "fresh_library_test.h"

namespace {

// Each case runs with reads counted as the build counts them (in the
// threads' own slots, where the OS fences every thread) and on the stripes
// alone, which the other reads take.
using ReclamationTest = FreshLibraryTest;
enum class Counting { AsBuilt, StripesOnly };
class ReadCountingTest : public FreshLibraryTest, public ::testing::WithParamInterface<Counting> {
 protected:
  void SetUp() override {
    FreshLibraryTest::SetUp();
    sharegauge::CountReadsOnStripesOnly(GetParam() == Counting::StripesOnly);
  }
  void TearDown() override {
    sharegauge::CountReadsOnStripesOnly(false);
    FreshLibraryTest::TearDown();
  }
};

// Holds the reading thread at one step until released.
struct ReadPause {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id reader;
  sharegauge::ReadStep step{};
  bool paused = false, released = false;
};
ReadPause* HeldRead = nullptr;

void HoldRead(sharegauge::ReadStep step) {
  if (std::this_thread::get_id() != HeldRead->reader || step != HeldRead->step) return;
  std::unique_lock lock(HeldRead->mutex);
  HeldRead->paused = true;
  HeldRead->changed.notify_all();
  HeldRead->changed.wait(lock, [] { return HeldRead->released; });
}

// Grows the index a few times, each growth retiring one, then cleans up
// and grows again: the held read's index and then its entry are retired.
void GrowAndCleanUpAround(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 100; ++i) AddNetworkDrive(("/mnt/round-" + std::to_string(i)).c_str());
    CleanupAllNetworkDrives();
  }
}

TEST_P(ReadCountingTest, AReadHeldAtAnyStepKeepsWhatItHoldsThroughCleanupsAndGrowth) {
  const struct {
    sharegauge::ReadStep step;
    const char* name;
    bool seesTheOldTable;  // it loaded the index before the clean-ups
  } cases[] = {
      {sharegauge::ReadStep::Announced, "announced", false},
      {sharegauge::ReadStep::IndexLoaded, "index loaded", true},
      {sharegauge::ReadStep::EntryFound, "entry found", true},
  };
  fake::FailThreadStarts(1 << 30);  // the table alone: no poller ever stores
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = R"(\\fileserver01\held)";
    AddNetworkDrive(path.c_str());
    ReadPause held;
    HeldRead = &held;
    Check result{};
    std::thread reader([&] {
      held.reader = std::this_thread::get_id();
      held.step = c.step;
      sharegauge::PauseRead = HoldRead;
      result = CheckBits(path);
    });
    bool paused = false;
    {
      std::unique_lock lock(held.mutex);
      paused = held.changed.wait_for(lock, std::chrono::seconds(10 * TestTimeScale()),
                                     [&] { return held.paused; });
    }
    if (paused) GrowAndCleanUpAround(4);
    {
      std::lock_guard lock(held.mutex);
      held.released = true;
    }
    held.changed.notify_all();
    reader.join();  // before any assertion can leave the test with the thread running
    sharegauge::PauseRead = nullptr;
    ASSERT_TRUE(paused) << "the read never reached its step";
    if (c.seesTheOldTable) {
      EXPECT_EQ(result.found, 1);
      EXPECT_EQ(result.bits, NoReadingBits);
    } else {
      EXPECT_EQ(result.found, 0);
    }
    CleanupAllNetworkDrives();
  }
  fake::FailThreadStarts(0);
}

// A read counts itself on the stripe of the processor it starts on; moved to
// another processor before it leaves, it must leave that same stripe, or
// one stripe stays counted for good and nothing retired is ever freed.
TEST_P(ReadCountingTest, AReadMovedToAnotherProcessorMidReadLetsRetiredMemoryGo) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no read can move";
  const auto pinTo = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 && sched_getcpu() == cpu;
  };
  fake::FailThreadStarts(1 << 30);  // the table alone: no poller ever stores
  const std::string path = R"(\\fileserver01\moved)";
  static const std::vector<int>* To = nullptr;
  static bool Moved = false;
  To = &processors;
  Moved = false;
  for (const sharegauge::ReadStep step :
       {sharegauge::ReadStep::Announced, sharegauge::ReadStep::EntryFound}) {
    SCOPED_TRACE(static_cast<int>(step));
    AddNetworkDrive(path.c_str());
    static sharegauge::ReadStep MoveAt;
    MoveAt = step;
    bool pinned = false;
    std::thread reader([&] {
      pinned = pinTo(processors[0]);
      sharegauge::PauseRead = [](sharegauge::ReadStep at) {
        if (at != MoveAt) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET((*To)[1], &one);
        Moved = sched_setaffinity(0, sizeof one, &one) == 0 && sched_getcpu() == (*To)[1];
      };
      if (pinned) CheckBits(path);
      sharegauge::PauseRead = nullptr;
    });
    reader.join();
    ASSERT_TRUE(pinned) << "the reader could not be pinned to processor " << processors[0];
    ASSERT_TRUE(Moved) << "the reader could not be moved to processor " << processors[1];
    // Clean-ups and growth with no read left: everything they retire goes.
    GrowAndCleanUpAround(2);
    EXPECT_EQ(sharegauge::RetiredNotFreed(), 0u);
  }
  fake::FailThreadStarts(0);
}

// Every clean-up retires a generation; once no read holds one it is freed,
// so that any number of cycles holds the memory of a few.
TEST_P(ReadCountingTest, AddAndCleanupCyclesKeepMemoryBounded) {
  if (SHAREGAUGE_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  fake::FailThreadStarts(1 << 30);
  const auto cycle = [] {
    for (int i = 0; i < 200; ++i) AddNetworkDrive(("/mnt/cycle/" + std::to_string(i)).c_str());
    CleanupAllNetworkDrives();
  };
  for (int i = 0; i < 20; ++i) cycle();
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) cycle();
  EXPECT_LT(mallinfo2().uordblks, before + (std::size_t{1} << 20));
  fake::FailThreadStarts(0);
}

// A clean-up of sleeping pollers leaves the freeing to the first one it
// wakes: once they are gone, the paths' memory is back, with no call after.
TEST_F(ReclamationTest, ACleanupOfSleepingPollersGivesTheirMemoryBackOnceTheyEnd) {
  if (SHAREGAUGE_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) paths.push_back("/mnt/asleep/" + std::to_string(i));
  for (const auto& path : paths) fake::Answer(path, GiB);
  std::size_t before = 0, held = 0;
  const auto round = [&] {
    for (const auto& path : paths) AddNetworkDrive(path.c_str());
    for (const auto& path : paths) ASSERT_TRUE(WaitUntil([&] { return Reads(path, 1.0); }));
    held = mallinfo2().uordblks;
    CleanupAllNetworkDrives();
    ASSERT_TRUE(WaitUntil([] { return fake::LiveThreads() == 0; }));
  };
  // The first round leaves what stays for good (the fake's records, the
  // lists' capacity); a clean-up with no poller frees whatever a round left.
  round();
  CleanupAllNetworkDrives();
  before = mallinfo2().uordblks;
  round();
  // The last frees may land just after the fake counts a thread gone: wait for them.
  std::size_t after = 0;
  EXPECT_TRUE(WaitUntil([&] {
    after = mallinfo2().uordblks;
    return after - std::min(after, before) < (held - before) / 8;
  })) << after - std::min(after, before)
      << " bytes stayed of " << held - before << " that the paths held";
}

// A poller that has stored but not yet gone to sleep when a clean-up comes
// ends like a sleeping one, without querying the forgotten path again.
TEST_F(ReclamationTest, APollerCaughtBetweenItsStoreAndItsSleepEndsWithoutQueryingAgain) {
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool stored, released;
  stored = released = false;  // each run of the test, --gtest_repeat too
  // Unset however the test ends, so that no later test's poller pauses.
  const std::unique_ptr<void, void (*)(void*)> unsetPause(
      &mutex, [](void*) { sharegauge::PauseAfterStore = nullptr; });
  sharegauge::PauseAfterStore = [] {
    std::unique_lock lock(mutex);
    stored = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  };
  fake::Answer("/mnt/share", GiB);
  AddNetworkDrive("/mnt/share");
  bool caught = false;
  {
    std::unique_lock lock(mutex);
    caught = changed.wait_for(lock, std::chrono::seconds(10 * TestTimeScale()), [] { return stored; });
  }
  if (caught) CleanupAllNetworkDrives();
  {
    std::lock_guard lock(mutex);
    released = true;  // whatever happened, so that no poller stays held
  }
  changed.notify_all();
  ASSERT_TRUE(caught) << "the poller never stored";
  ASSERT_TRUE(WaitUntil([] { return fake::LiveThreads() == 0; }));
  EXPECT_EQ(fake::QueriesStarted("/mnt/share"), 1);
}

// A host that starts a thread for each request must not use the slots up:
// a thread's slot goes back when it ends.
TEST_F(ReclamationTest, EndedReadersGiveTheirSlotsBack) {
  if (!sharegauge::CountReadsOnStripesOnly(false)) GTEST_SKIP() << "no reads in slots here";
  AddNetworkDrive("/mnt/one");
  const std::size_t before = sharegauge::ReadSlotsClaimed();
  for (int i = 0; i < 3000; ++i) std::thread([] { CheckBits("/mnt/one"); }).join();
  EXPECT_LE(sharegauge::ReadSlotsClaimed(), before + 2);
}

// A forked child's only thread keeps the slot it read in before the fork; a
// thread of the child's own must take another, or two would share one.
TEST_F(ReclamationTest, AForkedChildsNewReaderTakesASlotOfItsOwn) {
  if (!sharegauge::CountReadsOnStripesOnly(false)) GTEST_SKIP() << "no reads in slots here";
  // No poller: a thread that allocates as the process forks can leave a
  // sanitizer's allocator locked in the child.
  fake::FailThreadStarts(1 << 30);
  AddNetworkDrive("/mnt/one");
  CheckBits("/mnt/one");
  const void* const mine = sharegauge::ThisThreadsReadSlot();
  ASSERT_NE(mine, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const void* theirs = nullptr;
    std::thread([&] {
      CheckBits("/mnt/one");
      theirs = sharegauge::ThisThreadsReadSlot();
    }).join();
    CheckBits("/mnt/one");
    _exit(theirs != nullptr && theirs != mine && sharegauge::ThisThreadsReadSlot() == mine ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(ExitCodeOfChild(child), 0) << "1: the child's new reader took the forking thread's slot";
  fake::FailThreadStarts(0);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadCountingTest, ::testing::Values(Counting::AsBuilt, Counting::StripesOnly),
                         [](const auto& info) {
                           return info.param == Counting::AsBuilt ? std::string("AsBuilt")
                                                                  : std::string("StripesOnly");
                         });

}  // namespace
