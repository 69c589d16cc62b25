/*
 * Checks the id generator through both the shared GenID and generators built with Snowflake::Make.
 * An id is taken apart with TimeOf, NodeOf and StepOf to check its layout, and long runs of ids
 * are checked for order and duplicates. One test passes Make a clock of its own, so the moment the
 * sequence fills up does not depend on real time.
 */
#include "api/snowflake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace trel {
namespace {

// Counts from kEpochMs, the same base as TimeOf, so the two can be compared directly.
int64_t NowSinceEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() -
         Snowflake::kEpochMs;
}

TEST(Snowflake, LaysOutTimeNodeAndSequence) {
  const int64_t before = NowSinceEpochMs();
  const int64_t id = GenID();
  const int64_t after = NowSinceEpochMs();
  EXPECT_GT(id, 0);
  EXPECT_EQ(Snowflake::NodeOf(id), 1);
  // The two clock readings bracket the draw, with one millisecond of slack on either side.
  EXPECT_GE(Snowflake::TimeOf(id), before - 1);
  EXPECT_LE(Snowflake::TimeOf(id), after + 1);
  EXPECT_LT(Snowflake::StepOf(id), 4096);
}

TEST(Snowflake, RefusesNodesOutsideTenBits) {
  EXPECT_FALSE(Snowflake::Make(-1));
  EXPECT_FALSE(Snowflake::Make(1024));
  EXPECT_TRUE(Snowflake::Make(1023));
}

// Draws far more ids than the real clock's milliseconds hold at 4096 each.
TEST(Snowflake, StaysUniqueAndIncreasingPastTheSequenceLimit) {
  // At 4096 ids per millisecond, 20000 ids span at least five milliseconds, so the sequence has to
  // roll over several times.
  Result<Snowflake> gen = Snowflake::Make(1);
  ASSERT_TRUE(gen);
  std::vector<int64_t> ids(20000);
  for (int64_t& id : ids) id = gen->Next();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted accepts equal neighbours; finding no adjacent pair as well makes the run strictly
  // increasing.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// A clock held still fills one millisecond: the 4097th id must wait for the
// next millisecond instead of wrapping into a duplicate.
TEST(Snowflake, WaitsForTheNextMillisecondWhenTheSequenceIsFull) {
  int64_t reads = 0;
  Result<Snowflake> gen = Snowflake::Make(1, [&reads] {
    ++reads;
    // The switch must come after more than 4096 reads, or the first millisecond would end before
    // its sequence is full.
    return reads <= 6000 ? int64_t{1000} : int64_t{1001};  // moves on after 6000 reads
  });
  ASSERT_TRUE(gen);
  std::vector<int64_t> ids(5000);
  for (int64_t& id : ids) id = gen->Next();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(Snowflake::TimeOf(ids[0]), 1000);
  EXPECT_EQ(Snowflake::StepOf(ids[0]), 0);
  EXPECT_EQ(Snowflake::TimeOf(ids[4095]), 1000);
  EXPECT_EQ(Snowflake::StepOf(ids[4095]), 4095);
  EXPECT_EQ(Snowflake::TimeOf(ids[4096]), 1001);
  EXPECT_EQ(Snowflake::StepOf(ids[4096]), 0);
  // The second millisecond holds the remaining 904 ids, with steps 0 to 903.
  EXPECT_EQ(Snowflake::StepOf(ids[4999]), 4999 - 4096);
  for (int64_t id : ids) EXPECT_EQ(Snowflake::NodeOf(id), 1);
}

TEST(Snowflake, SameMillisecondIdsDifferInTheSequenceBits) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t a = GenID();
    const int64_t b = GenID();
    // The clock may tick between the two draws, so such a pair is dropped and another is tried, up
    // to 100 times.
    if (Snowflake::TimeOf(a) != Snowflake::TimeOf(b)) continue;
    EXPECT_NE(a, b);
    EXPECT_EQ(Snowflake::NodeOf(a), Snowflake::NodeOf(b));
    EXPECT_EQ(Snowflake::StepOf(b), Snowflake::StepOf(a) + 1);
    return;
  }
  FAIL() << "never drew two ids in one millisecond";
}

TEST(Snowflake, SharedGeneratorIsUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, sized beforehand, so the generator is all they
      // share.
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(GenID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& v : drawn) all.insert(v.begin(), v.end());
  // The set drops duplicates, so one repeated id would leave fewer than 40000.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace trel

#include "support/exit_probe.h"

namespace trel {
namespace {

TEST(Snowflake, GeneratorThatCannotBeMadeEndsTheProcess) {
  // The call is expected to end its process, so it runs under the probe, which reports the exit
  // status and output.
  testing::ProcessEnd end = testing::RunUntilExit([] { MakeSnowflakeOrExit(Snowflake::kNodeMax + 1); },
                                                  std::chrono::seconds(1));
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
  EXPECT_NE(end.output.find("Snowflake init failed: Node number must be between 0 and 1023"), std::string::npos)
      << end.Describe();
}

}  // namespace
}  // namespace trel
