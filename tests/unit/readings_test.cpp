// What a host reads: the life of one drive, conversion, keys and nulls.
#include <limits>

#include "fresh_library_test.h"

namespace {

using ReadingsTest = FreshLibraryTest;

TEST_F(ReadingsTest, OneDriveFromRegistrationThroughFailureAndRecovery) {
  const std::string path = R"(\\fileserver01\projects\)";
  fake::Answer(path, 50 * GiB);
  fake::Block(path);  // hold the first query so the first read is certain
  AddNetworkDrive(path.c_str());
  EXPECT_TRUE(ReadsNoReading(path));
  // The blocked query proves polling has begun, so the next read falls within the first query
  // rather than before it.
  ASSERT_TRUE(WaitUntil([&] { return fake::QueriesBlocked(path) == 1; }));
  EXPECT_TRUE(ReadsNoReading(path));

  struct Step {
    bool answers;
    std::uint64_t freeBytes;
    double expected;
  };
  // Each step expects something other than the step before it, so no wait can be met by what the
  // previous step left: 50, 1 and 0 GiB, then no reading, then 3.5 from 7 * GiB / 2. The 0 beside
  // the failure tells a full volume from an unanswered query.
  const Step steps[] = {
      {true, 50 * GiB, 50.0}, {true, GiB, 1.0}, {true, 0, 0.0}, {false, 0, 0.0}, {true, 7 * GiB / 2, 3.5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.freeBytes);
    if (step.answers)
      fake::Answer(path, step.freeBytes);
    else
      fake::Fail(path);
    if (step.answers)
      ASSERT_TRUE(WaitUntil([&] { return Reads(path, step.expected); }));
    else
      ASSERT_TRUE(WaitUntil([&] { return ReadsNoReading(path); }));
  }
}

TEST_F(ReadingsTest, FreeBytesBecomeGiBAsUnsignedCountsTimesTwoToMinusThirty) {
  // The largest count, 2^64 - 1, has no exact double and rounds to 2^64, which times 2^-30 is
  // 2^34. GiB + 1 fits a double's 53 bits, so its last byte must survive as 2^-30.
  const struct {
    std::uint64_t freeBytes;
    double expected;
  } cases[] = {
      {0, 0.0},
      {1, 0x1p-30},
      {GiB, 1.0},
      {50 * GiB, 50.0},
      {GiB + 1, 1.0 + 0x1p-30},
      {std::uint64_t{1} << 63, 0x1p33},  // a signed conversion would go negative
      {std::numeric_limits<std::uint64_t>::max(), 0x1p34},
  };
  for (const auto& c : cases) {
    const std::string path = "/volume/" + std::to_string(c.freeBytes);
    fake::Answer(path, c.freeBytes);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& c : cases) {
    const std::string path = "/volume/" + std::to_string(c.freeBytes);
    EXPECT_TRUE(WaitUntil([&] { return Reads(path, c.expected); })) << path;
  }
}

TEST_F(ReadingsTest, AFailingPathKeepsNoReading) {
  AddNetworkDrive("X:\\");
  // A read straight after registration would find no reading in any case; waiting for a second
  // query puts it after a first attempt.
  ASSERT_TRUE(WaitUntil([] { return fake::QueriesStarted("X:\\") >= 2; }));
  EXPECT_TRUE(ReadsNoReading("X:\\"));
}

TEST_F(ReadingsTest, KeysAreTheExactBytes) {
  const std::string registered[] = {"\\\\srv\\Share", "", "C:\\"};
  for (const auto& path : registered) {
    fake::Answer(path, 2 * GiB);
    AddNetworkDrive(path.c_str());
  }
  for (const auto& path : registered)
    EXPECT_TRUE(WaitUntil([&] { return Reads(path, 2.0); })) << '"' << path << '"';

  // Near misses of the registered keys: changed case, other slashes, a last character added or
  // dropped.
  const char* others[] = {"\\\\srv\\share",
                          "\\\\SRV\\Share",
                          "\\\\srv\\Share\\",
                          "//srv/Share",
                          "\\\\srv\\Shar",
                          "c:\\",
                          "C:",
                          " "};
  for (const char* path : others) EXPECT_TRUE(ReadsUnregistered(path)) << '"' << path << '"';
  EXPECT_EQ(fake::ThreadsStarted(), 3);
}

TEST_F(ReadingsTest, NeverAddedPathReadsZeroAndLeavesNoEntry) {
  EXPECT_TRUE(ReadsUnregistered("/never"));
  // The repeat would catch a first read that had itself created an entry.
  EXPECT_TRUE(ReadsUnregistered("/never"));
  EXPECT_EQ(fake::QueriesStarted("/never"), 0);
}

TEST_F(ReadingsTest, NullArgumentsAreHarmless) {
  AddNetworkDrive(nullptr);
  EXPECT_EQ(fake::ThreadsStarted(), 0);

  double reading = -1.0;
  EXPECT_EQ(CheckNetworkDrive(nullptr, &reading), 0);
  // Comparing bits also rejects -0.0, which == would accept as zero.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(reading), 0u);

  fake::Answer("/a", GiB);
  AddNetworkDrive("/a");
  EXPECT_EQ(CheckNetworkDrive("/a", nullptr), 1);
  EXPECT_EQ(CheckNetworkDrive("/b", nullptr), 0);
  EXPECT_EQ(CheckNetworkDrive(nullptr, nullptr), 0);
}

}  // namespace
