// Work is done once, on the real database and the real task system: a package
// held back through many feeder runs is prepared once, a row waiting behind
// busy workers is checked once, a row with a verdict never goes back, and a
// verdict that comes late (after the time-out or a restart) is dropped.
// Every status a row takes is recorded by the fixture's trigger (History).

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/deliver.h"
#include "pipeline/hook_result.h"
#include "pipeline/init_hook.h"
#include "pipeline/jobs.h"
#include "pipeline/koji_load.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/task_system.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

// A check that waits until the test opens the gate.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Standard output captured for a scope (also when an assertion leaves it).
class QuietStdout {
 public:
  QuietStdout() { ::testing::internal::CaptureStdout(); }
  ~QuietStdout() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

class RunOnce : public testing::HookFixture {
 protected:
  void TearDown() override {
    gate_.Open();  // never leave a check waiting
    if (services_.tasks) {
      services_.tasks->Stop();
      services_.tasks->Join();
    }
    HookFixture::TearDown();
  }

  // Checks the tests name: each counts its runs and ends with its verdict,
  // which the dispatch writes.
  CheckLookup Checks() {
    return [this](std::string_view id) -> const CheckFn* {
      auto it = checks_.find(std::string(id));
      return it == checks_.end() ? nullptr : &it->second;
    };
  }
  void AddCheck(const std::string& name, bool waits, HookResultMap verdict) {
    checks_[name] = [this, name, waits, verdict](const HookParam&) -> CheckResult {
      {
        std::lock_guard lock(mu_);
        ++runs_[name];
      }
      if (waits) gate_.Wait();
      return verdict;
    };
  }
  int Runs(const std::string& name) {
    std::lock_guard lock(mu_);
    return runs_[name];
  }

  // The service's own step operations (as the checks layer wires them), on
  // a small task system that is started.
  void StartPipeline(int64_t step1_workers, int64_t step2_workers) {
    StepOperations ops;
    ops.step_one = [this](const Task& task) { return processHookTask(services_, task); };
    ops.step_two = [this, lookup = Checks()](const Task& task) { return deliverSingleTask(db(), lookup, task); };
    ops.mark_group_failed = [this](const HookTaskList& row) {
      (void)UpdateStatusByXflowIdAndPackageName(db(), row.XflowId, kStatusFailed, row.SrpmName);
    };
    HookServiceOptions options;
    options.step1_workers = step1_workers;
    options.step2_workers = step2_workers;
    options.tasks.rate_limit_pause = 50ms;
    PrepareHookServices(services_, ops, options);
    services_.tasks->Start();
  }
  int64_t Stat(const char* key) { return services_.tasks->Stats().at(key); }

  HookTaskList ReadyRow(int64_t xflow_id, const std::string& hook_id) {
    HookTaskList row = Row(xflow_id, "stock", "foo-1.0-1.src.rpm", hook_id);
    row.Status = kStatusReady;
    row.Id = AddRow(row);
    return row;
  }

  Gate gate_;
  std::mutex mu_;
  std::map<std::string, int> runs_;
  std::map<std::string, CheckFn> checks_;
};

// Counts the preparations (rpmbuild -bp runs) from the service's log: the
// sandbox shows a package's rpmbuild nothing of the test's PATH or files.
class CountedRpmbuild {
 public:
  explicit CountedRpmbuild(const fs::path&) {}
  int Runs() const {
    const std::string text = log_.text();
    int n = 0;
    for (size_t at = 0; (at = text.find("] rpmbuild bp ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  testing::LogCapture log_;
};

// Issue: three feeder runs while a priority-1 package was held back gave
// three preparations, and a row already closed ended ready again.
TEST_F(RunOnce, HeldBackPackageIsPreparedOnceThroughManyFeederRuns) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"README", "hello\n"}};
  Drop(testing::BuildSourceRpm(spec, root_ / "pkgs"), 60, "foo-1.0-1.src.rpm", /*lectotype=*/true);
  db_.Exec("insert into trel_xflow (id, type, user_id) values (60, 'lectotype', 527)");  // priority 1
  HookTaskList row = Row(60, "lectotype", "foo-1.0-1.src.rpm", "HookA");
  row.TagKoji = "http://hub.example:80/kojihub";
  const int64_t a = AddRow(row);
  row.HookId = "HookB";
  const int64_t b = AddRow(row);
  CountedRpmbuild rpmbuild(root_ / "rpmbuild.log");

  StartPipeline(2, 1);
  services_.koji_load->Store("http://hub.example:80", 0.9);  // the hub is busy
  QuietStdout quiet;  // the priority read traces its statement
  for (int run = 1; run <= 3; ++run) {
    const int64_t held = Stat("rate_limited");
    corn_task::HookUnzipTask(services_);
    ASSERT_TRUE(WaitFor([&] { return Stat("rate_limited") > held; })) << "run " << run;
  }
  EXPECT_EQ(Stat("total_tasks"), 1);
  EXPECT_EQ(Column(a, "status"), "open");

  services_.koji_load->Store("http://hub.example:80", 0.1);  // released
  ASSERT_TRUE(WaitFor([&] { return Column(a, "status") == "ready" && Column(b, "status") == "ready"; }, 20000ms));
  ASSERT_TRUE(WaitFor([&] { return Stat("processed_step1") == 1; }));
  corn_task::HookUnzipTask(services_);
  EXPECT_EQ(Stat("total_tasks"), 1);
  EXPECT_EQ(rpmbuild.Runs(), 1);
  EXPECT_EQ(History(a), "open -> unzip -> ready");
  EXPECT_EQ(History(b), "open -> unzip -> ready");

  // Row a gets its verdict; a stale step-one task of the package (as a
  // second copy once queued) prepares the files again but moves no row.
  auto claim = UpdateHookStatusRunning(db(), a);
  ASSERT_TRUE(claim && *claim);
  ASSERT_TRUE(UpdateHookResultById(db(), **claim, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}}));
  Task stale;
  stale.ID = 60;
  stale.Priority = 1;
  stale.Data = Row(60, "lectotype", "foo-1.0-1.src.rpm", "HookA");
  ASSERT_TRUE(processHookTask(services_, stale));
  EXPECT_EQ(History(a), "open -> unzip -> ready -> running -> closed");
  EXPECT_EQ(Column(a, "hook_result"), "通过");
  EXPECT_EQ(History(b), "open -> unzip -> ready");
}

TEST_F(RunOnce, RowWaitingBehindBusyWorkersIsCheckedOnce) {
  AddCheck("HookBusy", /*waits=*/true, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}});
  AddCheck("HookWaiting", /*waits=*/false, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}});
  StartPipeline(1, 1);
  const HookTaskList busy = ReadyRow(70, "HookBusy");
  corn_task::HookDeliverTask(services_);
  ASSERT_TRUE(WaitFor([&] { return Runs("HookBusy") == 1; }));  // the only worker is taken

  const HookTaskList waiting = ReadyRow(70, "HookWaiting");
  for (int run = 0; run < 3; ++run) corn_task::HookDeliverTask(services_);
  EXPECT_EQ(Stat("step2_queue"), 1);  // queued once, whatever the runs

  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Column(*waiting.Id, "status") == "closed"; }));
  ASSERT_TRUE(WaitFor([&] { return Stat("processed_step2") == 2; }));
  testing::LogCapture log;
  corn_task::HookDeliverTask(services_);
  EXPECT_TRUE(log.Contains("No hook task ready."));
  EXPECT_EQ(Runs("HookWaiting"), 1);
  EXPECT_EQ(Runs("HookBusy"), 1);
  EXPECT_EQ(History(*waiting.Id), "ready -> running -> closed");
  EXPECT_EQ(History(*busy.Id), "ready -> running -> closed");
}

// A row delivered more than once (queued by two feeder runs before a worker
// took it) is claimed by one delivery; the others skip it without a word on
// standard output and without running its check.
TEST_F(RunOnce, ConcurrentDeliveriesOfOneRowRunItsCheckOnce) {
  AddCheck("HookOnce", /*waits=*/false, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}});
  const HookTaskList row = ReadyRow(71, "HookOnce");
  const Task task{.ID = *row.Id, .Step2Data = row};
  std::vector<Result<StepTwoOutcome>> outcomes(8, Fail("not run"));
  std::vector<std::thread> threads;
  QuietStdout quiet;
  for (auto& outcome : outcomes) {
    threads.emplace_back([&, lookup = Checks()] { outcome = deliverSingleTask(db(), lookup, task); });
  }
  for (auto& t : threads) t.join();
  const std::string out = quiet.Take();
  int ran = 0, skipped = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error().what();
    (*o == StepTwoOutcome::kRan ? ran : skipped) += 1;
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(skipped, 7);
  EXPECT_EQ(Runs("HookOnce"), 1);
  EXPECT_EQ(out, "start task: " + std::to_string(*row.Id) + "\n");
  EXPECT_EQ(History(*row.Id), "ready -> running -> closed");
}

// The rule for a late verdict: it is written only while the row is still
// running under the run that claimed it; otherwise it is logged (warn) and
// dropped. The time-out's cancellation stands.
TEST_F(RunOnce, LateVerdictAfterTheTimeOutIsDropped) {
  AddCheck("HookSlow", /*waits=*/true, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}});
  StartPipeline(1, 1);
  const HookTaskList row = ReadyRow(80, "HookSlow");
  corn_task::HookDeliverTask(services_);
  ASSERT_TRUE(WaitFor([&] { return Runs("HookSlow") == 1; }));
  db_.Exec("update trel_hook_task_list set update_time = now() - interval '3 hours' where id = " +
           std::to_string(*row.Id));
  corn_task::HookTimeOutTask(services_);
  EXPECT_EQ(Column(*row.Id, "status"), "canceled");

  testing::LogCapture log;
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Stat("processed_step2") == 1; }));
  EXPECT_TRUE(log.Contains("[warning] UpdateHookResultById: row " + std::to_string(*row.Id) +
                           " is no longer running under this run (now canceled): result dropped "
                           "(status=closed hook_result=通过)"))
      << log.text();
  EXPECT_FALSE(log.Contains("更新hook结果失败"));
  EXPECT_EQ(History(*row.Id), "ready -> running -> canceled");
  EXPECT_EQ(Column(*row.Id, "hook_result"), "超时");
  EXPECT_EQ(Column(*row.Id, "hook_details"), "执行超时，请联系管理员处理");
}

// A restart put the row back to ready and a new run claimed and finished it;
// the first run's verdict, arriving later, is dropped.
TEST_F(RunOnce, LateVerdictAfterARestartAndANewClaimIsDropped) {
  AddCheck("HookFirst", /*waits=*/true, {{"status", kStatusFailed}, {"hook_result", kVerdictNotPassed}});
  AddCheck("HookSecond", /*waits=*/false, {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}});
  const HookTaskList row = ReadyRow(81, "HookFirst");
  QuietStdout quiet;
  std::thread first([&, lookup = Checks()] { (void)deliverSingleTask(db(), lookup, Task{.ID = *row.Id, .Step2Data = row}); });
  struct Finish {  // the first run ends whatever the assertions say
    Gate& gate;
    std::thread& thread;
    ~Finish() {
      gate.Open();
      if (thread.joinable()) thread.join();
    }
  } finish{gate_, first};
  ASSERT_TRUE(WaitFor([&] { return Runs("HookFirst") == 1; }));

  RestartUnfinishedHookTask(db());  // running -> ready, as at start-up
  HookTaskList again = row;
  again.HookId = "HookSecond";  // the second run's check, to tell the verdicts apart
  ASSERT_EQ(*deliverSingleTask(db(), Checks(), Task{.ID = *row.Id, .Step2Data = again}), StepTwoOutcome::kRan);
  EXPECT_EQ(Column(*row.Id, "status"), "closed");

  gate_.Open();
  first.join();
  EXPECT_EQ(History(*row.Id), "ready -> running -> ready -> running -> closed");
  EXPECT_EQ(Column(*row.Id, "hook_result"), "通过");
}

}  // namespace
}  // namespace trel
