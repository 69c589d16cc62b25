// The exposition text: counters, cumulative histogram buckets with +Inf, sum
// and count, label escapes, and scrape-time gauges.
#include "core/metrics.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

TEST(MetricsRegistry, RendersCountersAndCumulativeHistograms) {
  MetricsRegistry r;
  // Only the finite bounds are given; the +Inf bucket is added by the registry. 0.05 falls under
  // 0.1, 0.5 under 1, and 7 above both. Each bucket includes the ones below it, so they read 1, 2
  // and 3, and the sum is 7.55.
  r.Describe("t_runs_seconds", "run time", {0.1, 1});
  r.Describe("t_total", "events");
  r.Count("t_total", {{"check", "A"}, {"result", "通过"}});
  // The same labels address the same series, so this adds 2 to the 1 counted by default above.
  r.Count("t_total", {{"check", "A"}, {"result", "通过"}}, 2);
  r.Observe("t_runs_seconds", {{"check", "A"}}, 0.05);
  r.Observe("t_runs_seconds", {{"check", "A"}}, 0.5);
  r.Observe("t_runs_seconds", {{"check", "A"}}, 7);
  EXPECT_EQ(r.Render(),
            "# HELP t_runs_seconds run time\n"
            "# TYPE t_runs_seconds histogram\n"
            "t_runs_seconds_bucket{check=\"A\",le=\"0.1\"} 1\n"
            "t_runs_seconds_bucket{check=\"A\",le=\"1\"} 2\n"
            "t_runs_seconds_bucket{check=\"A\",le=\"+Inf\"} 3\n"
            "t_runs_seconds_sum{check=\"A\"} 7.55\n"
            "t_runs_seconds_count{check=\"A\"} 3\n"
            "# HELP t_total events\n"
            "# TYPE t_total counter\n"
            "t_total{check=\"A\",result=\"通过\"} 3\n");
  EXPECT_EQ(r.Value("t_total", {{"check", "A"}, {"result", "通过"}}), 3);
  // For a histogram, Value gives the number of observations, not their sum.
  EXPECT_EQ(r.Value("t_runs_seconds", {{"check", "A"}}), 3);
  // A label set that was never counted reads as 0.
  EXPECT_EQ(r.Value("t_total", {{"check", "B"}}), 0);
}

TEST(MetricsRegistry, LabelValuesFromOutsideCannotBreakALine) {
  EXPECT_EQ(RenderLabels({{"hub", "a\"b\\c\nd"}}), R"({hub="a\"b\\c\nd"})");
  MetricsWriter w;
  w.Gauge("t_load", "load", {{"hub", "x"}}, 0.25);
  // HELP and TYPE are written once per metric name, so this second sample needs no help text.
  w.Gauge("t_load", "", {{"hub", "y"}}, 1);
  EXPECT_EQ(w.text(), "# HELP t_load load\n# TYPE t_load gauge\nt_load{hub=\"x\"} 0.25\nt_load{hub=\"y\"} 1\n");
}

}  // namespace
}  // namespace trel
