#include "core/histogram_quantile.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

TEST(HistogramQuantile, InterpolatesWithinTheBucketThatHoldsTheRank) {
  // Bounds 1, 2, 4 s; 10 observations: 2 up to 1 s, 6 in (1, 2], 2 in (2, 4].
  const HistogramSnapshot h{{1, 2, 4}, {2, 6, 2}, 10, 15};
  const struct {
    double q;
    double expected;
  } kCases[] = {
      {0.1, 0.5},        // rank 1 of the first bucket's 2, from 0
      {0.2, 1.0},        // the first bucket's end
      {0.5, 1.0 + 0.5},  // rank 5: 3 of the second bucket's 6
      {0.95, 2.0 + 2.0 * 0.75},
      {1.0, 4.0},
  };
  for (const auto& c : kCases) EXPECT_DOUBLE_EQ(*HistogramQuantile(h, c.q), c.expected) << c.q;
}

TEST(HistogramQuantile, RanksAboveTheLastBoundGiveTheLastBoundAndNothingGivesNothing) {
  // 4 observations, 3 of them above the last bound (count less the buckets).
  const HistogramSnapshot slow{{1, 2}, {1, 0}, 4, 100};
  EXPECT_DOUBLE_EQ(*HistogramQuantile(slow, 0.5), 2.0);
  EXPECT_DOUBLE_EQ(*HistogramQuantile(slow, 0.25), 1.0);
  EXPECT_FALSE(HistogramQuantile(HistogramSnapshot{}, 0.5));
  EXPECT_FALSE(HistogramQuantile(HistogramSnapshot{{1}, {0}, 0, 0}, 0.5));
  EXPECT_FALSE(HistogramQuantile(slow, 1.5));
}

TEST(HistogramQuantile, ReadsTheRegistrysHistogram) {
  MetricsRegistry m;
  m.Describe("h_seconds", "", {0.1, 1, 10});
  for (double s : {0.05, 0.5, 0.5, 5.0}) m.Observe("h_seconds", {{"check", "X"}}, s);
  const HistogramSnapshot h = m.HistogramOf("h_seconds", {{"check", "X"}});
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.buckets, (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_DOUBLE_EQ(*HistogramQuantile(h, 0.5), 0.1 + 0.9 * 0.5);
  EXPECT_EQ(m.HistogramOf("h_seconds", {{"check", "Y"}}).count, 0u);
  EXPECT_EQ(m.HistogramOf("nothing", {}).count, 0u);
}

}  // namespace
}  // namespace trel
