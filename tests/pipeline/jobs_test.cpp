// The scheduled jobs against a real database, a real task system and real
// directories; the job registration and the job-file watch.

#include "pipeline/jobs.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/run_set.h"
#include "pipeline/init_hook.h"
#include "pipeline/job_watch.h"
#include "pipeline/koji_load.h"
#include "pipeline/task_system.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/test_db.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trel::testing::LogCapture;
using trel::testing::TestDatabase;

using trel::testing::WaitFor;

// A private service tree (TREL_HOOK_ROOT) for one test.
class TempRoot {
 public:
  // The directory name joins the process id and the test name, so test processes running side by
  // side do not share a tree. Process ids are reused, so a tree left by an earlier run is removed
  // before the new one is made.
  TempRoot() {
    root_ = fs::temp_directory_path() / ("trel-jobs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("TREL_HOOK_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("TREL_HOOK_ROOT");
    fs::remove_all(root_);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// Services over a fresh test database, with step operations that record.
struct Fixture {
  // Members are destroyed in reverse order, so the database declared here outlives the services
  // that hold a connection to it.
  TestDatabase tdb;
  Services services;
  // Guards step_one and step_two: the step operations append to them from worker threads while the
  // test thread reads them.
  std::mutex mu;
  std::vector<Task> step_one, step_two;

  // The destructor body runs before the members are destroyed, so the removals are joined while
  // the services and the database still exist.
  ~Fixture() { JoinBackgroundRuns(); }  // directory removals the jobs started

  // Returns false when there is no test database or the connection fails, so callers assert on it
  // before touching services.tasks. It prepares the task system but does not start it. Tests call
  // Start themselves, and some first check what happens without it.
  bool Open() {
    if (!tdb.available()) return false;
    auto db = Db::Open(tdb.conninfo());
    if (!db) return false;
    services.db = *db;
    StepOperations ops;
    // Both operations capture this, so the fixture must stay at one address while workers can run.
    // They store a copy of the task and report success at once, so no real unpacking or hook run
    // takes place.
    ops.step_one = [this](const Task& t) -> Status {
      std::lock_guard lock(mu);
      step_one.push_back(t);
      return Ok();
    };
    ops.step_two = [this](const Task& t) -> Result<StepTwoOutcome> {
      std::lock_guard lock(mu);
      step_two.push_back(t);
      return StepTwoOutcome::kRan;
    };
    HookServiceOptions options;
    options.step1_workers = 1;  // one worker: tasks are taken in heap order
    options.step2_workers = 2;
    options.http.note_on_stderr = false;
    PrepareHookServices(services, ops, options);
    return true;
  }
  size_t StepOneCount() {
    std::lock_guard lock(mu);
    return step_one.size();
  }
  // Takes mu itself, and std::mutex is not recursive, so a caller that already holds the lock must
  // not call this. Tests poll it first and lock afterwards to read the vector.
  size_t StepTwoCount() {
    std::lock_guard lock(mu);
    return step_two.size();
  }
};

// Priority 1 needs both conditions, type lectotype and user 527. Row 2 has the wrong user, row 3
// the wrong type and row 4 a null user, so each of them gets 2.
TEST(DeterminePriorityTest, LectotypeOfUser527IsLow) {
  TestDatabase tdb;
  TREL_REQUIRE_DB(tdb);
  tdb.Exec(
      "insert into trel_xflow (id, type, user_id) values (1, 'lectotype', 527), (2, 'lectotype', 528), "
      "(3, 'stock', 527), (4, 'lectotype', null)");
  auto db = Db::Open(tdb.conninfo());
  ASSERT_TRUE(db);
  ::testing::internal::CaptureStdout();  // the read traces its statement
  EXPECT_EQ(DeterminePriority(**db, 1), 1);
  EXPECT_EQ(DeterminePriority(**db, 2), 2);
  EXPECT_EQ(DeterminePriority(**db, 3), 2);
  EXPECT_EQ(DeterminePriority(**db, 4), 2);
  EXPECT_EQ(DeterminePriority(**db, 99), 2);  // no workflow row: normal priority
  ::testing::internal::GetCapturedStdout();
}

TEST(HookUnzipTaskTest, QueuesOnePackagePerWorkflowWithItsPriority) {
  Fixture f;
  TREL_REQUIRE_DB(f.tdb);
  ASSERT_TRUE(f.Open());
  // Three open rows cover two workflows: 20 has the same package waiting for two hooks. Unpacking
  // is done per package, so those two rows must give one step-one task.
  f.tdb.Exec(
      "insert into trel_xflow (id, type, user_id) values (10, 'lectotype', 527), (20, 'stock', 1);"
      "insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, create_time, update_time) "
      "values ('open', 'lectotype', 10, 'HookA', 'a-1-1.src.rpm', now(), now()),"
      "       ('open', 'stock', 20, 'HookA', 'b-1-1.src.rpm', now(), now()),"
      "       ('open', 'stock', 20, 'HookB', 'b-1-1.src.rpm', now(), now())");
  LogCapture log;
  ::testing::internal::CaptureStdout();
  corn_task::HookUnzipTask(f.services);  // before start: skipped
  EXPECT_EQ(f.services.tasks->Stats().at("total_tasks"), 0);

  // The order matters. The job skips a task system that was not started, so Start is still needed,
  // but with Stop called first the workers do not stay to take tasks. Join waits until they are
  // gone, and what the job adds afterwards stays countable in the queue.
  f.services.tasks->Stop();  // workers would take the tasks; look at the queue instead
  f.services.tasks->Start();
  f.services.tasks->Join();
  corn_task::HookUnzipTask(f.services);
  ::testing::internal::GetCapturedStdout();
  // Workflow 10 gives one task and the two rows of workflow 20 give one more, hence 2 from three
  // rows.
  EXPECT_EQ(f.services.tasks->Stats().at("total_tasks"), 2);
  EXPECT_TRUE(log.Contains("任务 10 已添加到步骤一队列 (优先级:1)"));
  EXPECT_TRUE(log.Contains("任务 20 已添加到步骤一队列 (优先级:2)"));

  // Step one looks for open rows only. With both workflows moved to ready, the next run must find
  // nothing and say so.
  f.tdb.Exec("update trel_hook_task_list set status = 'ready'");
  corn_task::HookUnzipTask(f.services);
  EXPECT_TRUE(log.Contains("No hook task open."));
}

// A failed workflow read never ends the process: the row is logged, left
// open, and queued by a later run once the read works again.
TEST(HookUnzipTaskTest, FailedPriorityReadLeavesTheRowForTheNextRun) {
  Fixture f;
  TREL_REQUIRE_DB(f.tdb);
  ASSERT_TRUE(f.Open());
  f.tdb.Exec(
      "insert into trel_xflow (id, type, user_id) values (10, 'stock', 1);"
      "insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, create_time, update_time) "
      "values ('open', 'stock', 10, 'HookA', 'a-1-1.src.rpm', now(), now())");
  f.services.tasks->Stop();  // look at the queue, not at the workers
  f.services.tasks->Start();
  f.services.tasks->Join();
  // Renaming the column makes PostgreSQL reject just the statement that names user_id. The job
  // therefore gets as far as finding the row and fails while working out its priority.
  f.tdb.Exec("alter table trel_xflow rename column user_id to owner_id");  // the open-row read still works
  LogCapture log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  corn_task::HookUnzipTask(f.services);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The database error has to show up in two places, the log and standard error, so both are
  // captured and searched.
  EXPECT_TRUE(log.Contains("DeterminePriority err, reason: ERROR: column \"user_id\" does not exist")) << log.text();
  EXPECT_NE(err.find("ERROR: column \"user_id\" does not exist"), std::string::npos) << err;
  // Nothing queued and the status still open belong together: the open status is what lets a later
  // run pick the row up again.
  EXPECT_EQ(f.services.tasks->Stats().at("total_tasks"), 0);
  EXPECT_EQ(f.tdb.Scalar("select status from trel_hook_task_list"), "open");

  // Only the column name is restored. The row itself is untouched, so the single task counted
  // below comes from the retry.
  f.tdb.Exec("alter table trel_xflow rename column owner_id to user_id");
  corn_task::HookUnzipTask(f.services);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.services.tasks->Stats().at("total_tasks"), 1);
}

TEST(HookDeliverTaskTest, ReadyRowsGoToStepTwo) {
  Fixture f;
  TREL_REQUIRE_DB(f.tdb);
  ASSERT_TRUE(f.Open());
  // The workers really run here, because the test waits for them to call the recording step-two
  // operation.
  f.services.tasks->Start();
  LogCapture log;
  corn_task::HookDeliverTask(f.services);
  EXPECT_TRUE(log.Contains("No hook task ready."));
  // Two ready rows share workflow and package but differ in hook, and both must be delivered: step
  // two works per hook row, where step one works per package. The open row of workflow 6 must stay
  // out, so the expected count is 2.
  f.tdb.Exec(
      "insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, update_time) "
      "values ('ready', 'stock', 5, 'HookA', 'a.src.rpm', now()), ('ready', 'stock', 5, 'HookB', 'a.src.rpm', now()),"
      "       ('open', 'stock', 6, 'HookA', 'b.src.rpm', now())");
  corn_task::HookDeliverTask(f.services);
  // Tasks are handed to other threads, so the calls arrive some time after the job returns.
  // Polling is finished before the lock below is taken, since StepTwoCount locks the same mutex.
  ASSERT_TRUE(WaitFor([&] { return f.StepTwoCount() == 2; }));
  std::lock_guard lock(f.mu);
  std::set<std::string> hooks;
  for (const Task& t : f.step_two) {
    // A step-two task is identified by its table row, not by its workflow as in step one. The
    // fallback of -1 makes an absent row id fail the comparison instead of throwing.
    EXPECT_EQ(t.ID, t.Step2Data.Id.value_or(-1));
    hooks.insert(t.Step2Data.HookId);
  }
  EXPECT_EQ(hooks, (std::set<std::string>{"HookA", "HookB"}));
  EXPECT_TRUE(log.Contains("已加入队列"));
}

TEST(HookTimeOutTaskTest, CancelsStaleRowsAndRemovesOnlyIdleWorkflowDirectories) {
  // Declared before the fixture so that it is destroyed after it. The fixture's destructor joins
  // the background removals while the tree and its environment variable are still in place.
  TempRoot root;
  Fixture f;
  TREL_REQUIRE_DB(f.tdb);
  ASSERT_TRUE(f.Open());
  // Workflow 100: every row stale. Workflow 200: one stale row, one still
  // being worked on. Workflow 300: nothing stale. Workflow 400: its only row
  // stale, but step one is trying one of its packages again.
  f.tdb.Exec(
      "insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, update_time) values "
      "('running', 'stock', 100, 'HookA', 'a.src.rpm', now() - interval '2 hours 1 minute'),"
      "('closed',  'stock', 100, 'HookB', 'a.src.rpm', now() - interval '3 hours'),"
      "('unzip',   'stock', 200, 'HookA', 'b.src.rpm', now() - interval '5 hours'),"
      "('running', 'stock', 200, 'HookB', 'c.src.rpm', now()),"
      "('ready',   'stock', 300, 'HookA', 'd.src.rpm', now() - interval '1 hour'),"
      "('open',    'stock', 400, 'HookA', 'e.src.rpm', now() - interval '3 hours'),"
      "('failed',  'stock', 400, 'HookB', 'f.src.rpm', now() - interval '3 hours')");
  // The table alone would make workflow 400 look finished once its stale row is canceled. This
  // pending step-one task is the one sign that its directory is still needed, so the job has to
  // ask the task system as well.
  Task retrying;
  retrying.ID = 400;
  retrying.Data.XflowId = 400;
  retrying.Data.SrpmName = "f.src.rpm";
  ASSERT_TRUE(f.services.tasks->AddTask(retrying));  // not started: it stays in step one
  // Each workflow gets a nested directory with a file in it, so removal has to be recursive and a
  // surviving file shows that nothing inside was touched.
  for (int x : {100, 200, 300, 400}) {
    fs::create_directories(Paths::HookDir(x) + "/unpacked/sub");
    std::ofstream(Paths::HookDir(x) + "/unpacked/sub/file") << "x";
  }
  // A directory named like one of the timed-out row ids must not be touched.
  const std::string first_id = f.tdb.Scalar("select min(id) from trel_hook_task_list");
  fs::create_directories(Paths::HookRoot() + "/" + first_id);
  LogCapture log;
  corn_task::HookTimeOutTask(f.services);
  // The removal runs in the background, so its effect is polled for. That a directory stays can't
  // be polled, so the short sleep afterwards gives a wrong removal time to show up.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Paths::HookDir(100)); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(Paths::HookDir(200) + "/unpacked/sub/file"));
  EXPECT_TRUE(fs::exists(Paths::HookDir(300) + "/unpacked/sub/file"));
  EXPECT_TRUE(fs::exists(Paths::HookDir(400) + "/unpacked/sub/file"));
  // A row id that happens to be 100 or 200 is also the name of a workflow directory in this test,
  // so those two values are let through.
  EXPECT_TRUE(fs::exists(Paths::HookRoot() + "/" + first_id) || first_id == "100" || first_id == "200");
  // The three rows are the running one of 100, the unzip one of 200 and the open one of 400.
  // Closed and failed rows are finished and keep their status although they are three hours old.
  // The ready row of 300, one hour old, is within the limit, while two hours and one minute is
  // past it.
  EXPECT_EQ(f.tdb.Scalar("select count(*) from trel_hook_task_list where status = 'canceled' and hook_result = '超时' "
                         "and hook_details = '执行超时，请联系管理员处理'"),
            "3");
  // The directory is renamed before its contents are deleted, so the old path can be gone while
  // deletion is still going on. Waiting for this message makes the leftover check below reliable.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Folder deleted successfully"); }));
  EXPECT_TRUE(log.Contains("Folder renamed successfully"));
  // Nothing left behind under a renamed name either.
  int left = 0;
  for (const auto& e : fs::directory_iterator(Paths::HookRoot())) {
    // rfind with position 0 matches only at the start of the name, so this counts entries that
    // begin with 100.
    left += e.path().filename().string().rfind("100", 0) == 0;
  }
  EXPECT_EQ(left, 0);

  // Workflow 200's last row finishes after the time-out run: the next run,
  // with nothing new to cancel, removes its directory.
  f.tdb.Exec("update trel_hook_task_list set status = 'closed', hook_result = '通过' where xflow_id = 200 and "
             "status = 'running'");
  // Workflow 200 now has one canceled and one closed row, so nothing is active in it. Cleanup must
  // therefore look at workflows as they stand, not just at the rows canceled in the same run.
  corn_task::HookTimeOutTask(f.services);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Paths::HookDir(200)); }));
  EXPECT_TRUE(fs::exists(Paths::HookDir(300) + "/unpacked/sub/file"));
  EXPECT_TRUE(fs::exists(Paths::HookDir(400) + "/unpacked/sub/file"));
  // Workflow 400's retry is over: its directory goes too.
  f.services.tasks.reset();
  // Without a task system there is no pending step-one work to respect, and the rows of 400 are
  // canceled and failed. The job has to cope with the null pointer and still do the cleanup.
  corn_task::HookTimeOutTask(f.services);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Paths::HookDir(400)); }));
  EXPECT_TRUE(fs::exists(Paths::HookDir(300) + "/unpacked/sub/file"));
}

TEST(DelTmpPathTest, MissingPathIsQuietAndATreeGoesAway) {
  TempRoot root;
  LogCapture log;
  // A path that does not exist counts as success and logs nothing, so a repeated cleanup of the
  // same workflow stays silent.
  EXPECT_TRUE(delTmpPath((root.path() / "nothing-here").string()));
  EXPECT_EQ(log.text(), "");

  const fs::path tree = root.path() / "42";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f") << "data";
  fs::create_symlink("/etc", tree / "link-out");  // removed as a link, never followed
  EXPECT_TRUE(delTmpPath(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
  // Not every system has both files, so finding either one is enough to show that the link target
  // survived.
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));
  // An empty parent shows that neither the original name nor the renamed one is left.
  EXPECT_TRUE(fs::is_empty(root.path()));
  EXPECT_TRUE(log.Contains("Folder renamed successfully"));
  EXPECT_TRUE(log.Contains("Folder deleted successfully " + tree.string()));
}

TEST(DelTmpPathTest, FailedRenameIsReturned) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may rename anything";
  TempRoot root;
  const fs::path parent = root.path() / "locked";
  fs::create_directories(parent / "7");
  // Renaming an entry needs write permission on its parent directory. Read and execute are kept so
  // that the path can still be reached and the rename itself is the step that fails.
  fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log;
  EXPECT_FALSE(delTmpPath((parent / "7").string()));
  EXPECT_TRUE(log.Contains("Error renaming folder:"));
  // Write permission must come back before TempRoot is destroyed. Its remove_all would otherwise
  // throw inside a destructor, which ends the whole test process.
  fs::permissions(parent, fs::perms::owner_all);
}

TEST(GetWorkerStatsTest, LogsCountersAndLoads) {
  Fixture f;
  TREL_REQUIRE_DB(f.tdb);
  ASSERT_TRUE(f.Open());
  LogCapture log;
  corn_task::GetWorkerStats(f.services);  // not started: skipped
  EXPECT_FALSE(log.Contains("系统统计"));
  // Two thirds has no short decimal form, so the log line below shows that the load is printed
  // with its full digits rather than rounded.
  f.services.koji_load->Store("https://hub.example", 2.0 / 3.0);
  f.services.koji_load->MarkMade();
  f.services.tasks->Start();
  corn_task::GetWorkerStats(f.services);
  // The workers are running but no task was ever added, so every counter in the line is 0.
  EXPECT_TRUE(log.Contains(
      "系统统计 - 总任务:0, 完成步骤一:0, 完成步骤二:0, 失败步骤一:0, 失败步骤二:0, 限流:0, 步骤一队列:0, 步骤二队列:0"));
  EXPECT_TRUE(log.Contains("https://hub.example koji平台当前负载为：0.6666666666666666"));
}

// ---- registration and the job-file watch --------------------------------

TEST(CornTaskRegistryTest, UnknownJobNameStopsStartUpBeforeAnythingRuns) {
  Services services;
  Scheduler scheduler;
  CornTaskRegistry registry(scheduler);
  LogCapture log;
  // The valid name comes first on purpose. An empty scheduler afterwards shows that the whole list
  // is checked before any job is scheduled.
  Status s = registry.Register(services, {{"GetWorkerStats", "1m"}, {"HookFooTask", "10s"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "cornTaskJob corn is nil, method HookFooTask not found");
  EXPECT_TRUE(log.Contains("method HookFooTask not found"));
  EXPECT_EQ(scheduler.Size(), 0u);
  EXPECT_FALSE(registry.Register(services, {{"hookunziptask", "10s"}}));  // names are case-sensitive
}

TEST(CornTaskRegistryTest, RegistersEachNameOnceAndABadIntervalNeverRuns) {
  Services services;
  Scheduler scheduler;
  CornTaskRegistry registry(scheduler);
  // HookUnzipTask is listed twice and the later interval wins, so four entries become three jobs.
  // The interval "soon" can't be parsed, yet registration succeeds: that job is kept in the
  // snapshot with id 0 and gets no scheduler entry, which leaves two.
  ASSERT_TRUE(registry.Register(services, {{"HookUnzipTask", "10s"},
                                           {"GetWorkerStats", "1m"},
                                           {"HookUnzipTask", "20s"},
                                           {"HookDeliverTask", "soon"}}));
  const auto jobs = registry.Snapshot();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.at("HookUnzipTask").TaskTime, "20s");
  EXPECT_GT(jobs.at("HookUnzipTask").CornTaskId, 0);
  EXPECT_GT(jobs.at("GetWorkerStats").CornTaskId, 0);
  EXPECT_EQ(jobs.at("HookDeliverTask").CornTaskId, 0);
  EXPECT_EQ(scheduler.Size(), 2u);
}

class JobWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trel-watch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.yaml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Only the interval of GetWorkerStats varies. HookUnzipTask stays at 10s, so tests can see that
  // a reload leaves an unchanged job alone.
  static std::string Yaml(const std::string& stats_time) {
    return "trel_hook:\n  corn_job:\n    - job_name: HookUnzipTask\n      job_time: 10s\n"
           "    - job_name: GetWorkerStats\n      job_time: " +
           stats_time + "\n  compatibility_jump:\n    - kernel\n";
  }
  // Truncates and rewrites the same file, so its identity on disk stays the same. The stream is a
  // temporary, so the text is flushed and the file closed by the end of the statement.
  void WriteInPlace(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // The new text goes to a second file in the same directory, which is closed before the rename
  // puts it in place. The path then refers to a different file on disk, so a watch tied to the old
  // file alone would see no later edits.
  void ReplaceByRename(const std::string& text) {
    std::ofstream((dir_ / "config.yaml.tmp").string()) << text;
    fs::rename(dir_ / "config.yaml.tmp", path_);
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(JobWatchTest, ChangedIntervalIsRescheduledAndAnUnchangedSaveOnlyAnnounced) {
  WriteInPlace(Yaml("1m"));
  Services services;
  Scheduler scheduler;
  ::testing::internal::CaptureStdout();
  auto runtime = InitCornTask(services, scheduler, ReadJobFile(path_).value(), path_, true);
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->watch);
  // The id is noted before the edit, because a changed interval is expected to give the job a new
  // scheduler entry with another id.
  const int stats_id = runtime->registry->Snapshot().at("GetWorkerStats").CornTaskId;

  WriteInPlace(Yaml("30s"));
  ASSERT_TRUE(WaitFor([&] { return runtime->registry->Snapshot().at("GetWorkerStats").TaskTime == "30s"; }));
  // One save can raise several file events. The pause lets those of the first save pass before the
  // second save starts.
  std::this_thread::sleep_for(100ms);
  WriteInPlace(Yaml("30s"));  // saved unchanged
  // An unchanged save alters nothing in the registry that could be polled, so the test waits a
  // fixed time for the watch to handle it.
  std::this_thread::sleep_for(300ms);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("配置文件被修改: " + path_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("任务 GetWorkerStats 的 job_time 已更改为: 30s\n"), std::string::npos) << out;
  size_t changes = 0;
  // Counts the change messages. Both saves after start-up carry 30s, so only the first may print
  // one, and a second would mean the job was rescheduled for nothing.
  for (size_t p = out.find("job_time 已更改为"); p != std::string::npos; p = out.find("job_time 已更改为", p + 1)) {
    ++changes;
  }
  EXPECT_EQ(changes, 1u) << out;
  const auto jobs = runtime->registry->Snapshot();
  EXPECT_NE(jobs.at("GetWorkerStats").CornTaskId, stats_id);
  EXPECT_EQ(jobs.at("HookUnzipTask").TaskTime, "10s");
  EXPECT_EQ(scheduler.Size(), 2u);  // the old entry went away
}

TEST_F(JobWatchTest, UnparsableEditLeavesIntervalsAndAReplacedFileIsReloaded) {
  WriteInPlace(Yaml("1m"));
  Services services;
  Scheduler scheduler;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto runtime = InitCornTask(services, scheduler, ReadJobFile(path_).value(), path_, true);
  ASSERT_TRUE(runtime);

  WriteInPlace("trel_hook:\n  corn_job: [ {job_name: GetWorkerStats, job_time: 5s\n");  // broken YAML
  // The pause keeps the two bad saves apart, so that each is read on its own and gives its own
  // error; the count below expects exactly 2.
  std::this_thread::sleep_for(300ms);
  // This text is valid YAML, but corn_job is a string instead of a list, so it fails at a later
  // stage than the broken text before it.
  WriteInPlace("trel_hook:\n  corn_job: \"not a list\"\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runtime->registry->Snapshot().at("GetWorkerStats").TaskTime, "1m");

  // Getting 45s shows two things: the watch outlives the bad edits, and it follows the path to the
  // new file.
  ReplaceByRename(Yaml("45s"));  // an editor that saves by rename
  ASSERT_TRUE(WaitFor([&] { return runtime->registry->Snapshot().at("GetWorkerStats").TaskTime == "45s"; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  size_t errors = 0;
  for (size_t p = err.find(" 无法解析 corn_job 配置: "); p != std::string::npos;
       p = err.find(" 无法解析 corn_job 配置: ", p + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 2u) << err;
  // The cast is needed because isdigit is undefined for negative values, and plain char may be
  // signed.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[0]))) << err;  // date and time first
  EXPECT_NE(out.find("任务 GetWorkerStats 的 job_time 已更改为: 45s"), std::string::npos);
}

TEST_F(JobWatchTest, RemovedFileEndsTheWatchAndNoFileMeansNoWatch) {
  WriteInPlace(Yaml("1m"));
  Services services;
  Scheduler scheduler;
  auto runtime = InitCornTask(services, scheduler, ReadJobFile(path_).value(), path_, true);
  ASSERT_TRUE(runtime && runtime->watch);
  fs::remove(path_);
  // Unlike the rename case, nothing takes the file's place here, so the watch ends by itself.
  ASSERT_TRUE(WaitFor([&] { return !runtime->watch->Watching(); }));

  Scheduler other;
  // Start-up without a job file still succeeds with an empty job list. Only the watch is null, so
  // callers must test that pointer before using it.
  auto none = InitCornTask(services, other, JobFile{}, (dir_ / "missing.yaml").string(), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->watch, nullptr);
}

}  // namespace
}  // namespace trel
