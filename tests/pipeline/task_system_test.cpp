// The two-stage task system with real worker threads and test step operations.

#include "pipeline/task_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using trel::testing::LogCapture;

using trel::testing::WaitFor;

Task StepOne(int64_t id, int64_t priority, std::string koji_addr = "", std::string tag_koji = "") {
  Task t;
  t.ID = id;
  t.Priority = priority;
  t.Data.XflowId = id;
  t.Data.SrpmName = "pkg-" + std::to_string(id) + ".src.rpm";
  t.Data.KojiAddr = std::move(koji_addr);
  t.Data.TagKoji = std::move(tag_koji);
  return t;
}

Task StepTwo(int64_t id) {
  Task t;
  t.ID = id;
  t.Step2Data.Id = id;
  t.Step2Data.HookId = "HookSpecFileCheck";
  return t;
}

// Records the order in which step one saw tasks.
struct Recorder {
  std::mutex mu;
  std::vector<int64_t> seen;
  void Add(int64_t id) {
    std::lock_guard lock(mu);
    seen.push_back(id);
  }
  std::vector<int64_t> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TaskSystemOptions Quick() {
  TaskSystemOptions o;
  o.rate_limit_pause = 50ms;
  o.retry_backoff_min = 100ms;
  o.retry_backoff_max = 400ms;
  o.worker_stack_size = 256 * 1024;
  return o;
}

TEST(Step1QueueTest, GreatestPriorityLeavesFirst) {
  Step1Queue q;
  const int64_t priorities[] = {1, 2, 1, 3, 2, 1, 5, 2, 1, 4};
  for (size_t i = 0; i < std::size(priorities); ++i) q.Push(StepOne(static_cast<int64_t>(i), priorities[i]));
  std::vector<int64_t> popped;
  while (q.HeapLen() > 0) popped.push_back(q.Pop().Priority);
  EXPECT_TRUE(std::is_sorted(popped.rbegin(), popped.rend()));
  EXPECT_EQ(popped.size(), std::size(priorities));
}

TEST(TaskSystemTest, FreshStatsHaveAllTheirKeysAtZero) {
  TaskSystem ts(1, 1, {}, std::make_shared<KojiLoadTable>());
  const auto stats = ts.Stats();
  // The eight of the statistics line, and the busy workers of each step.
  const std::vector<std::string> keys = {"busy_step1",      "busy_step2",      "failed_step1", "failed_step2",
                                         "processed_step1", "processed_step2", "rate_limited", "step1_queue",
                                         "step2_queue",     "total_tasks"};
  ASSERT_EQ(stats.size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(stats.at(k), 0) << k;
}

TEST(TaskSystemTest, PriorityTwoRunsBeforePriorityOne) {
  Recorder rec;
  StepOperations ops;
  ops.step_one = [&](const Task& t) -> Status {
    rec.Add(t.ID);
    return Ok();
  };
  LogCapture log;
  TaskSystem ts(1, 1, ops, std::make_shared<KojiLoadTable>(), Quick());
  ts.AddTask(StepOne(11, 1));  // added first, before any worker runs
  ts.AddTask(StepOne(22, 2));
  ts.Start();
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 2; }));
  EXPECT_EQ(rec.Seen(), (std::vector<int64_t>{22, 11}));
  EXPECT_TRUE(log.Contains("任务 11 已添加到步骤一队列 (优先级:1)"));
  EXPECT_TRUE(log.Contains("系统启动: 步骤一worker=1, 步骤二worker=1"));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("Step1Worker-0: 完成任务 11 步骤一"); }));
  EXPECT_EQ(ts.Stats().at("total_tasks"), 2);
  EXPECT_EQ(ts.Stats().at("processed_step1"), 2);
}

TEST(RateLimitTest, LoadThresholdAndAddressChoice) {
  KojiLoadTable table;
  table.Store("https://busy.example", 0.6);
  table.Store("https://calm.example", 0.59);
  table.Store("http://tag.example:8080", 0.9);
  struct Case {
    std::string koji_addr, tag_koji;
    bool held;
  };
  const Case cases[] = {
      {"https://busy.example/kojihub", "", true},
      {"https://calm.example/kojihub", "", false},
      {"", "http://tag.example:8080/kojihub?x=1", true},   // empty KojiAddr: TagKoji decides
      {"https://calm.example", "http://tag.example:8080", false},
      {"https://unknown.example/kojihub", "", false},       // no entry: load 0
      {"", "", false},                                      // no address at all: no entry
      {"https://busy.example:bad/x", "", true},             // does not parse: held
      {"https://busy.example\n", "", true},
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(rateLimitFunc(StepOne(1, 1, c.koji_addr, c.tag_koji), table), c.held) << c.koji_addr << c.tag_koji;
  }
  EXPECT_EQ(log.Count("解析URL失败:"), 2);
}

TEST(TaskSystemTest, BusyHubHoldsPriorityOneButNotPriorityTwo) {
  auto table = std::make_shared<KojiLoadTable>();
  table->Store("https://koji.example", 0.6);
  Recorder rec;
  StepOperations ops;
  ops.step_one = [&](const Task& t) -> Status {
    rec.Add(t.ID);
    return Ok();
  };
  LogCapture log;
  TaskSystem ts(2, 1, ops, table, Quick());
  ts.Start();
  ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub"));
  ts.AddTask(StepOne(2, 2, "https://koji.example/kojihub"));
  // Task 1 may be held several times before task 2 is even added (a loaded
  // machine): wait for task 2's run and some holds, in whatever order.
  ASSERT_TRUE(WaitFor([&] { return !rec.Seen().empty() && ts.Stats().at("rate_limited") >= 3; }));
  EXPECT_EQ(rec.Seen(), (std::vector<int64_t>{2}));
  EXPECT_TRUE(log.Contains("被限流"));
  EXPECT_TRUE(std::regex_search(log.text(), std::regex("Step1Worker-[01]: 任务 1 被限流")));
  // The held task stays queued (a worker holds it out only while it looks).
  EXPECT_TRUE(WaitFor([&] { return ts.Stats().at("step1_queue") == 1; }));

  table->Store("https://koji.example", 0.59);  // the hub calms down
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 2; }));
  EXPECT_EQ(ts.Stats().at("total_tasks"), 2);  // holds are not new tasks
  EXPECT_EQ(ts.Stats().at("step1_queue"), 0);
}

TEST(TaskSystemTest, FailedStepOneMarksGroupFailedAndRetriesAfterABackOff) {
  std::atomic<int> attempts{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::pair<int64_t, std::string>> marked;
  Recorder others;
  StepOperations ops;
  ops.step_one = [&](const Task& t) -> Status {
    if (t.ID != 7) {
      others.Add(t.ID);
      return Ok();
    }
    {
      std::lock_guard lock(mu);
      times.push_back(std::chrono::steady_clock::now());
    }
    if (++attempts == 1) return Fail("复制文件失败");
    return Ok();
  };
  ops.mark_group_failed = [&](const HookTaskList& row) {
    std::lock_guard lock(mu);
    marked.emplace_back(row.XflowId, row.SrpmName);
  };
  LogCapture log;
  TaskSystemOptions options = Quick();
  options.retry_backoff_min = 1500ms;
  options.retry_backoff_max = 1500ms;
  TaskSystem ts(1, 1, ops, std::make_shared<KojiLoadTable>(), options);
  ts.Start();
  ts.AddTask(StepOne(7, 2));
  ASSERT_TRUE(WaitFor([&] { return attempts.load() == 1; }));
  // While task 7 waits out its back-off, the only worker is free for others.
  ts.AddTask(StepOne(8, 2));
  ASSERT_TRUE(WaitFor([&] { return others.Seen().size() == 1; }, 1000ms));
  EXPECT_EQ(attempts.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("processed_step1") == 2; }));

  const auto stats = ts.Stats();
  EXPECT_EQ(stats.at("failed_step1"), 1);
  EXPECT_EQ(stats.at("total_tasks"), 2);
  EXPECT_EQ(attempts.load(), 2);
  std::lock_guard lock(mu);
  EXPECT_GE(times[1] - times[0], 1450ms);
  EXPECT_EQ(marked, (std::vector<std::pair<int64_t, std::string>>{{7, "pkg-7.src.rpm"}}));
  EXPECT_TRUE(log.Contains("Step1Worker-0: 任务 7 步骤一失败: 复制文件失败"));
}

TEST(TaskSystemTest, AlwaysFailingPackageIsRetriedWithGrowingPauses) {
  std::atomic<int> attempts{0};
  StepOperations ops;
  ops.step_one = [&](const Task&) -> Status {
    ++attempts;
    return Fail("boom");
  };
  ops.step_two = [](const Task&) -> Result<StepTwoOutcome> { throw std::runtime_error("check exploded"); };
  TaskSystem ts(4, 1, ops, std::make_shared<KojiLoadTable>(), Quick());
  ts.Start();
  ts.AddTask(StepOne(9, 2));
  std::this_thread::sleep_for(1000ms);
  // Back-off 100, 200, 400, 400 ms: about 4 attempts a second, not thousands.
  EXPECT_GE(attempts.load(), 2);
  EXPECT_LE(attempts.load(), 6);
  EXPECT_EQ(ts.Stats().at("step1_queue"), 1);  // still queued, waiting
  EXPECT_EQ(ts.Stats().at("failed_step1"), attempts.load());

  // A step that throws counts as a failure and the worker lives on.
  ts.EnqueueStep2Batch({StepTwo(1), StepTwo(2)});
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("failed_step2") == 2; }));
}

TEST(TaskSystemTest, StepTwoRunsInArrivalOrderAndDropsFailures) {
  Recorder rec;
  StepOperations ops;
  ops.step_two = [&](const Task& t) -> Result<StepTwoOutcome> {
    rec.Add(t.ID);
    if (t.ID == 3) return Fail("not found HookX hook method");
    return StepTwoOutcome::kRan;
  };
  LogCapture log;
  TaskSystem ts(1, 1, ops, std::make_shared<KojiLoadTable>(), Quick());
  ts.Start();
  std::vector<Task> batch;
  for (int64_t id = 1; id <= 5; ++id) batch.push_back(StepTwo(id));
  ts.EnqueueStep2Batch(std::move(batch));
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 5; }));
  EXPECT_EQ(rec.Seen(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("processed_step2") == 4; }));
  EXPECT_EQ(ts.Stats().at("failed_step2"), 1);
  EXPECT_EQ(ts.Stats().at("step2_queue"), 0);
  HookTaskList row3 = StepTwo(3).Step2Data;
  EXPECT_TRUE(log.Contains("Step2Worker-0: 任务 " + FormatRow(row3) + " 步骤二失败: not found HookX hook method"));
  EXPECT_TRUE(log.Contains("步骤二任务 5 已加入队列"));
  EXPECT_TRUE(log.Contains("Step2Worker-0: 完成任务 {1 "));
}

TEST(TaskSystemTest, ManyWorkersShareOneBatchWithoutLosingTasks) {
  std::atomic<int> runs{0};
  StepOperations ops;
  ops.step_two = [&](const Task&) -> Result<StepTwoOutcome> {
    ++runs;
    return StepTwoOutcome::kRan;
  };
  TaskSystem ts(2, 50, ops, std::make_shared<KojiLoadTable>(), Quick());
  ts.Start();
  for (int b = 0; b < 20; ++b) {
    std::vector<Task> batch;
    for (int i = 0; i < (b % 3 == 0 ? 1 : 100); ++i) batch.push_back(StepTwo(b * 1000 + i));
    ts.EnqueueStep2Batch(std::move(batch));
  }
  const int expected = 7 * 1 + 13 * 100;
  ASSERT_TRUE(WaitFor([&] { return runs.load() == expected; }));
  // A worker counts its task just after the step returns.
  EXPECT_TRUE(WaitFor([&] { return ts.Stats().at("processed_step2") == expected; }))
      << ts.Stats().at("processed_step2") << " of " << expected;
  EXPECT_EQ(runs.load(), expected);
}

// A package is in step one at most once: while it is queued, held back,
// being prepared or waiting out a retry, adding it again adds nothing; once
// its step is done (and any thread the step handed it to has let go) it can
// be added again.
TEST(TaskSystemTest, APackageIsInStepOneOnce) {
  auto table = std::make_shared<KojiLoadTable>();
  table->Store("https://koji.example", 0.9);
  std::atomic<int> runs{0};
  std::atomic<bool> fail{true};
  std::shared_ptr<const PackageHold> kept;  // what a step's own thread would keep
  std::mutex mu;
  StepOperations ops;
  ops.step_one = [&](const Task& t) -> Status {
    ++runs;
    if (fail) return Fail("boom");
    std::lock_guard lock(mu);
    kept = t.hold;
    return Ok();
  };
  LogCapture log;
  TaskSystem ts(2, 1, ops, table, Quick());
  ts.Start();
  // Held back by the busy hub: every further feeder run finds it queued.
  ASSERT_TRUE(ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub")));
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("rate_limited") >= 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub")));
  EXPECT_TRUE(log.Contains("任务 1: 软件包 pkg-1.src.rpm 已在步骤一中，不再重复添加"));
  EXPECT_TRUE(ts.HoldsWorkflow(1));
  EXPECT_FALSE(ts.HoldsWorkflow(2));
  // Another package of the same workflow is another task.
  Task other = StepOne(1, 2);
  other.Data.SrpmName = "other.src.rpm";
  table->Store("https://koji.example", 0.0);
  // Failing: waits out its retry, still in step one.
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("failed_step1") >= 1; }));
  EXPECT_FALSE(ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub")));
  fail = false;
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("processed_step1") == 1; }));
  // The step handed the package on: still held until that lets go.
  EXPECT_FALSE(ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub")));
  {
    std::lock_guard lock(mu);
    kept.reset();
  }
  // (The worker drops its own copy of the task just after counting it.)
  EXPECT_TRUE(WaitFor([&] { return !ts.HoldsWorkflow(1); }));
  EXPECT_TRUE(ts.AddTask(StepOne(1, 1, "https://koji.example/kojihub")));
  EXPECT_TRUE(ts.AddTask(std::move(other)));
  ASSERT_TRUE(WaitFor([&] { return ts.Stats().at("processed_step1") == 3; }));
  EXPECT_EQ(ts.Stats().at("total_tasks"), 3);
}

// Upstream-patch rows are cloned and moved by branch: a branch is one
// package, two branches are two.
TEST(TaskSystemTest, UpstreamBranchesAreSeparatePackages) {
  HookTaskList a;
  a.XflowId = 5;
  a.XflowType = "upstream_patch";
  a.SrpmName = "foo";
  a.Branch = "main";
  HookTaskList b = a;
  b.Branch = "dev";
  EXPECT_FALSE(PackageKeyOf(a) == PackageKeyOf(b));
  HookTaskList c = a;
  c.SrpmName = "bar";  // another name on the same branch: one clone
  EXPECT_TRUE(PackageKeyOf(a) == PackageKeyOf(c));
  a.XflowType = b.XflowType = "stock";
  EXPECT_TRUE(PackageKeyOf(a) == PackageKeyOf(b));
}

// The step-two queue holds a row id at most once.
TEST(TaskSystemTest, StepTwoQueueHoldsARowOnce) {
  TaskSystem ts(1, 1, {}, std::make_shared<KojiLoadTable>(), Quick());  // not started: nothing is taken
  EXPECT_EQ(ts.EnqueueStep2Batch({StepTwo(1), StepTwo(2), StepTwo(1)}), 2u);
  EXPECT_EQ(ts.EnqueueStep2Batch({StepTwo(2), StepTwo(3)}), 1u);
  EXPECT_EQ(ts.Stats().at("step2_queue"), 3);
}

TEST(TaskSystemTest, StopWakesEveryWaitingWorker) {
  TaskSystem ts(10, 30, {}, std::make_shared<KojiLoadTable>(), Quick());
  ts.Start();
  std::this_thread::sleep_for(50ms);  // all workers are waiting now
  const auto start = std::chrono::steady_clock::now();
  ts.Stop();
  ts.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Adding after a stop is harmless; nothing runs it.
  ts.AddTask(StepOne(1, 2));
  EXPECT_EQ(ts.Stats().at("step1_queue"), 1);
}

}  // namespace
}  // namespace trel
