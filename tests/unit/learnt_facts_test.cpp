// What the library keeps of paths' volumes through clean-ups: bounded
// however many distinct paths a host registers, and kept for the paths it
// registers again.
#include "learnt_facts.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

namespace {

using sharegauge::LearntFacts;
using sharegauge::VolumeFacts;

constexpr VolumeFacts Share{.mountRoot = true, .networkOrFuse = true};

std::string UserPath(int user) { return "/mnt/share/users/user-" + std::to_string(user) + "/documents"; }

long HeapInUse() { return static_cast<long>(mallinfo2().uordblks); }

TEST(LearntFactsTest, SixtyThousandDistinctSharePathsTakeAtMostAMebibyteWhileAReRegisteredOneKeepsItsFacts) {
  LearntFacts learnt;
  const std::string regular = "/mnt/share/projects";
  const long heapBefore = HeapInUse();
  Learn(learnt, regular, Share);
  for (int user = 0; user < 60000; ++user) {
    // A host that registers per-user paths 2,000 at a time, and its one
    // regular path again after each clean-up.
    if (user % 2000 == 0) {
      EXPECT_EQ(Recall(learnt, regular), Share) << "after " << user << " other paths";
    }
    Learn(learnt, UserPath(user), Share);
  }
  const long grown = HeapInUse() - heapBefore;
  EXPECT_LE(grown, 1 << 20) << learnt.byPath.size() << " paths kept, counted as " << learnt.bytes << " bytes";
  EXPECT_LE(learnt.bytes, sharegauge::LearntFactsBudgetBytes);
  EXPECT_EQ(Recall(learnt, regular), Share);
  EXPECT_EQ(Recall(learnt, UserPath(59999)), Share) << "the latest path was forgotten";
  EXPECT_EQ(Recall(learnt, UserPath(0)), VolumeFacts{}) << "nothing was ever forgotten";
}

// Distinct paths of exactly `length` bytes (7 or more).
std::string PathOfLength(std::size_t length, int number) {
  std::string digits = std::to_string(number);
  digits.insert(0, 6 - digits.size(), '0');
  return "/" + std::string(length - 1 - digits.size(), 'p') + digits;
}

// What the budget counts is what the heap gives: glibc's blocks, header and
// rounding included, for a path short enough to live in its string and for
// longer ones.
TEST(LearntFactsTest, WhatThePathsCostIsWhatTheHeapGivesThem) {
  if (SHAREGAUGE_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator is not glibc's";
  for (const std::size_t length : {7, 15, 16, 24, 40, 41, 100, 255}) {
    constexpr int Paths = 1000;
    LearntFacts learnt;
    const long heapBefore = HeapInUse();
    for (int number = 0; number < Paths; ++number) Learn(learnt, PathOfLength(length, number), Share);
    const long heapPerPath = (HeapInUse() - heapBefore) / Paths;
    // Within a few bytes: a free block that the heap reuses may be a little larger than asked.
    EXPECT_NEAR(heapPerPath, static_cast<long>(learnt.bytes / Paths), 4) << "paths of " << length << " bytes";
  }
}

// A host that registers ever new paths: the most recent 4,600 of 40 bytes
// (what the header promises) keep their facts, whenever it looks.
TEST(LearntFactsTest, TheMostRecentlyUsedPathsThatFitKeepTheirFacts) {
  constexpr int Kept = 4600;
  LearntFacts learnt;
  for (int number = 0; number < 20000; ++number) {
    Learn(learnt, PathOfLength(40, number), Share);
    if (number < Kept || number % 97 != 0) continue;
    int forgotten = 0;
    for (int recent = number - Kept + 1; recent <= number; ++recent)
      forgotten += learnt.byPath.contains(PathOfLength(40, recent)) ? 0 : 1;
    ASSERT_EQ(forgotten, 0) << "of the latest " << Kept << " paths after " << number + 1;
  }
}

TEST(LearntFactsTest, FactsThatSayNothingTakeNoPlaceAndForgetWhatWasLearnt) {
  LearntFacts learnt;
  Learn(learnt, "/srv/local", VolumeFacts{});
  EXPECT_TRUE(learnt.byPath.empty());
  Learn(learnt, "/mnt/share", Share);
  Learn(learnt, "/mnt/share", VolumeFacts{});
  EXPECT_TRUE(learnt.byPath.empty());
  EXPECT_EQ(learnt.bytes, 0u);
}

}  // namespace
