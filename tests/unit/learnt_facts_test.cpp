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
