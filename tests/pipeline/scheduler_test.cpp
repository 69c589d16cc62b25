// "@every" schedules: parsing, timing, overlapping runs, removal.

#include "pipeline/scheduler.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace trel {
namespace {

using namespace std::chrono_literals;

// Checks the schedule code from the bottom up: duration text is parsed first, then "@every"
// expressions built on it, then a live Scheduler whose jobs fire on real threads. The timing tests
// sleep through real seconds and compare what the jobs recorded, so their margins depend on runs
// falling on whole seconds. Jobs write to locals captured by reference, guarded by a mutex or held
// in atomics, because they run outside the test's thread.
TEST(ParseDurationTest, AcceptsWhatOperatorsWrite) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"30s", 30s},          {"5m", 5min},        {"1h", 1h},           {"1h30m", 90min},
      {"500ms", 500ms},      {"1.5s", 1500ms},    {"90s", 90s},         {"250us", 250us},
      {"250\xC2\xB5s", 250us}, {"7ns", 7ns},      {"0", 0ns},           {"-1.5h", -90min},
      {"+2m", 2min},         {".5s", 500ms},      {"1.s", 1s},          {"2h45m30.5s", 2h + 45min + 30500ms},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().what();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A bare number needs a unit, though "0" above does not. "3000000h" is about 1.08e19 ns, beyond
  // the 9.22e18 a signed 64-bit count holds.
  for (const char* bad : {"", "10", "abc", "1x", "s", ".s", "1.5.s", "-", "10 s", "10s ", "3000000h", "1d"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("1x").error().what(), "time: unknown unit \"x\" in duration \"1x\"");
}

// The fraction is cut, not rounded: 2m59.9s is 179.9 s and gives 179 s. 500ms would become 0, so
// the one-second floor lifts it to 1 s.
TEST(ParseEveryScheduleTest, RoundsDownToWholeSecondsWithOneSecondLeast) {
  EXPECT_EQ(*ParseEverySchedule("@every 500ms"), 1s);
  EXPECT_EQ(*ParseEverySchedule("@every 90s"), 90s);
  EXPECT_EQ(*ParseEverySchedule("@every 1.5s"), 1s);
  EXPECT_EQ(*ParseEverySchedule("@every 2m59.9s"), 179s);
  EXPECT_EQ(*ParseEverySchedule("@every 0s"), 1s);
  EXPECT_FALSE(ParseEverySchedule("@every ten"));
  EXPECT_FALSE(ParseEverySchedule("*/5 * * * *"));
  EXPECT_FALSE(ParseEverySchedule("@every"));
}

TEST(SchedulerTest, UnparsableScheduleRegistersNothing) {
  Scheduler s;
  EXPECT_FALSE(s.Add("@every soon", [] {}));
  EXPECT_EQ(s.Size(), 0u);
}

TEST(SchedulerTest, FirstRunOneIntervalAfterRegistrationThenEveryInterval) {
  Scheduler s;
  s.Start();
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> runs;
  const auto registered = std::chrono::system_clock::now();
  auto id = s.Add("@every 2s", [&] {
    std::lock_guard lock(mu);
    runs.push_back(std::chrono::system_clock::now());
  });
  ASSERT_TRUE(id);
  std::this_thread::sleep_for(4500ms);
  s.Remove(*id);
  std::lock_guard lock(mu);
  // Registered at 10.7 s, the job runs at 12.0 and 14.0; the sleep ends at 15.2, before a third
  // run at 16.0.
  ASSERT_EQ(runs.size(), 2u);
  // On whole seconds: one interval after registration, at most a second early.
  EXPECT_GE(runs[0] - registered, 1s);
  EXPECT_LE(runs[0] - registered, 2400ms);
  EXPECT_NEAR(std::chrono::duration<double>(runs[1] - runs[0]).count(), 2.0, 0.4);
  EXPECT_LT(runs[0].time_since_epoch() % 1s, 400ms);  // on a whole second, give or take a busy machine
}

TEST(SchedulerTest, RunsOverlapOnThreadsOfTheirOwnAndRemovalStopsFutureRuns) {
  Scheduler s;
  s.Start();
  std::atomic<int> running{0}, max_running{0}, finished{0}, started{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto id = s.Add("@every 1s", [&] {
    ++started;
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    const int now = ++running;
    int seen = max_running.load();
    // A failed exchange reloads seen, so the loop ends once this run's count is stored or another
    // run has stored one at least as high.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2500ms);  // longer than the interval
    --running;
    ++finished;
  });
  ASSERT_TRUE(id);
  // Remove between two runs (they start on whole seconds), well clear of both.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (started.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  // The third run has just started, so 400 ms later the next start is still about 600 ms away.
  std::this_thread::sleep_for(400ms);
  s.Remove(*id);
  const int started_at_removal = started.load();
  // Long enough for two more starts, had the removal not taken effect.
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(started.load(), started_at_removal);  // nothing new after removal
  EXPECT_GE(max_running.load(), 2);
  s.Stop();  // waits for the runs in progress: they were not interrupted
  EXPECT_EQ(finished.load(), started_at_removal);
  std::lock_guard lock(mu);
  // An id can be reused once its thread ends, but the first run lasts 2.5 s and so is still alive
  // when the third starts.
  EXPECT_EQ(threads.size(), static_cast<size_t>(started_at_removal));
}

TEST(SchedulerTest, AJobThatThrowsDoesNotEndTheProcess) {
  Scheduler s;
  s.Start();
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.Add("@every 1s", [&] {
    // Counted before the throw, so the run shows even though it fails.
    ++runs;
    throw std::runtime_error("job blew up");
  }));
  std::this_thread::sleep_for(2200ms);
  s.Stop();
  EXPECT_GE(runs.load(), 1);
}

TEST(SchedulerTest, ProcessSchedulerGivesZeroForABadSchedule) {
  EXPECT_EQ(AddCronFunc("@every nonsense", [] {}), 0);
  // An hour's interval keeps the job from firing during the test.
  const int id = AddCronFunc("@every 1h", [] {});
  EXPECT_GT(id, 0);
  EXPECT_EQ(&GetCronObj(), &GetCronObj());
  RemoveCronFunc(id);
  RemoveCronFunc(0);  // harmless
}

}  // namespace
}  // namespace trel
