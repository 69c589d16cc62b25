// Start-up step 6 with a real database, the qaxsafed stand-in, and a licence
// service on 127.0.0.1.

#include "app/start_up.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/loopback.h"
#include "app/service_jobs.h"
#include "pipeline/jobs.h"
#include "pipeline/koji_load.h"
#include "checks/license/license_token.h"
#include "support/log_capture.h"
#include "support/test_db.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trel::testing::LogCapture;
using trel::testing::LoopbackServer;
using trel::testing::SilentPort;
using trel::testing::TestDatabase;

// A service tree with the qaxsafed stand-in installed where the service runs it.
class QaxTree {
 public:
  QaxTree() {
    root_ = fs::temp_directory_path() / ("trel-init-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    setenv("TREL_HOOK_ROOT", root_.c_str(), 1);
    fs::create_directories(Paths::QaxDir());
    fs::copy_file(std::string(TREL_FAKES_DIR) + "/qaxsafed", Paths::QaxDir() + "/qaxsafed");
    fs::create_directories(root_ / "qax-state");
    setenv("FAKE_QAX_DIR", (root_ / "qax-state").c_str(), 1);
  }
  ~QaxTree() {
    unsetenv("TREL_HOOK_ROOT");
    unsetenv("FAKE_QAX_DIR");
    fs::remove_all(root_);
  }
  void ExitWith(int rc) { std::ofstream(root_ / "qax-state" / "rc") << rc; }
  bool Started() const { return fs::exists(root_ / "qax-state" / "started"); }

 private:
  fs::path root_;
};

TEST(StartQAXSafedTest, RunsTheStarterAndLogsAFailure) {
  QaxTree tree;
  {
    LogCapture log;
    startQAXSafed();
    EXPECT_TRUE(tree.Started());
    EXPECT_FALSE(log.Contains("start qaxSafed err"));
  }
  {
    tree.ExitWith(1);
    LogCapture log;
    startQAXSafed();
    EXPECT_TRUE(log.Contains("start qaxSafed err, reason: command execution failed: exit status 1")) << log.text();
  }
  {
    fs::remove(Paths::QaxDir() + "/qaxsafed");
    LogCapture log;
    startQAXSafed();
    EXPECT_TRUE(log.Contains("start qaxSafed err, reason: start error: ")) << log.text();
  }
}

TEST(RestartUnfinishedHookTaskTest, RunningBackToReadyAndUnzipBackToOpen) {
  TestDatabase tdb;
  TREL_REQUIRE_DB(tdb);
  tdb.Exec(
      "insert into trel_hook_task_list (id, status) values (1, 'running'), (2, 'unzip'), (3, 'open'), (4, 'ready'), "
      "(5, 'closed'), (6, 'failed'), (7, 'canceled'), (8, 'running')");
  auto db = Db::Open(tdb.conninfo());
  ASSERT_TRUE(db);
  RestartUnfinishedHookTask(**db);
  EXPECT_EQ(tdb.Scalar("select string_agg(id || ':' || status, ',' order by id) from trel_hook_task_list"),
            "1:ready,2:open,3:open,4:ready,5:closed,6:failed,7:canceled,8:ready");
}

class InitHookTest : public ::testing::Test {
 protected:
  bool Open() {
    if (!tdb_.available()) return false;
    auto db = Db::Open(tdb_.conninfo());
    if (!db) return false;
    services_.db = *db;
    return true;
  }
  HookServiceOptions SmallAndQuick() {
    HookServiceOptions o;
    o.step1_workers = 2;
    o.step2_workers = 3;
    o.http.attempt_timeout = 200ms;
    o.http.wait_min = 10ms;
    o.http.wait_max = 20ms;
    o.http.note_on_stderr = false;
    return o;
  }
  QaxTree tree_;
  TestDatabase tdb_;
  Services services_;
};

TEST_F(InitHookTest, JobsBeforeInitHookLeaveTheTaskSystemAndLoadTableAlone) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  tdb_.Exec(
      "insert into trel_xflow (id, type, user_id) values (1, 'stock', 1);"
      "insert into trel_hook_task_list (status, xflow_type, xflow_id, srpm_name, update_time) values "
      "('open', 'stock', 1, 'a.src.rpm', now()), ('ready', 'stock', 2, 'b.src.rpm', now());"
      "insert into trel_koji_platform (addr) values ('https://hub.example')");
  std::atomic<int> runs{0};
  StepOperations ops;
  ops.step_one = [&](const Task&) -> Status {
    ++runs;
    return Ok();
  };
  ops.step_two = [&](const Task&) -> Result<StepTwoOutcome> {
    ++runs;
    return StepTwoOutcome::kRan;
  };
  PrepareServices(services_, ops, SmallAndQuick());
  LogCapture log;
  corn_task::HookUnzipTask(services_);
  corn_task::HookDeliverTask(services_);
  corn_task::GetKojiPlatformStats(services_);
  corn_task::GetWorkerStats(services_);
  EXPECT_EQ(services_.tasks->Stats().at("total_tasks"), 0);
  EXPECT_EQ(services_.tasks->Stats().at("step2_queue"), 0);
  EXPECT_TRUE(services_.koji_load->Entries().empty());
  EXPECT_FALSE(log.Contains("koji --server"));
  EXPECT_FALSE(log.Contains("系统统计"));
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(InitHookTest, StartUpCompletesWhenTheLicenceServiceNeverAnswers) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  // The only instance, on a database without the instance migration: the
  // recovery puts running rows to ready and unzip rows to open. (With the
  // migration, tests/pipeline/several_instances_test.cpp.)
  tdb_.Exec("drop table trel_hook_instance; alter table trel_hook_task_list drop column claimed_by");
  tdb_.Exec("insert into trel_hook_task_list (id, status) values (1, 'running'), (2, 'unzip')");
  SilentPort silent;
  services_.settings.hook.LICENSE_ADDRESS = silent.Url();
  services_.settings.hook.LICENSE_USERNAME = "scanner";
  services_.settings.hook.LICENSE_PASSWORD = "pw";
  PrepareServices(services_, {}, SmallAndQuick());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  InitHook(services_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(services_.license_token->Get(), "");
  EXPECT_TRUE(log.Contains("giving up after 4 attempt(s)")) << log.text();
  EXPECT_TRUE(tree_.Started());
  EXPECT_TRUE(services_.koji_load->Made());
  EXPECT_TRUE(services_.tasks->Started());
  EXPECT_TRUE(log.Contains("系统启动: 步骤一worker=2, 步骤二worker=3"));
  EXPECT_EQ(tdb_.Scalar("select string_agg(status, ',' order by id) from trel_hook_task_list"), "ready,open");
}

// A licence service that answers 503 asking to come back in a day does not
// hold start-up: each wait is capped at the client's longest back-off.
TEST_F(InitHookTest, StartUpCompletesWhenTheLicenceServiceAsksForADay) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  std::atomic<int> logins{0};
  LoopbackServer licence([&](httplib::Server& s) {
    s.Post("/user/login", [&](const httplib::Request&, httplib::Response& res) {
      ++logins;
      res.status = 503;
      res.set_header("Retry-After", "86400");
    });
  });
  services_.settings.hook.LICENSE_ADDRESS = licence.Url();
  PrepareServices(services_, {}, SmallAndQuick());
  const auto start = std::chrono::steady_clock::now();
  InitHook(services_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(logins.load(), 4);
  EXPECT_EQ(services_.license_token->Get(), "");
  EXPECT_TRUE(services_.tasks->Started());
}

// With the service's own retry policy (four attempts of 30 s) a licence
// service that accepts and never answers would hold start-up for two minutes:
// start-up waits LICENSE_LOGIN_WAIT_SECONDS for it, says so and goes on.
TEST_F(InitHookTest, StartUpWaitsOnlyAFewSecondsForASilentLicenceService) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  SilentPort silent;
  services_.settings.hook.LICENSE_ADDRESS = silent.Url();
  services_.settings.hook.LICENSE_LOGIN_WAIT_SECONDS = 1;
  HookServiceOptions options = SmallAndQuick();
  options.http = HttpClient::Options{};
  options.http.attempt_timeout = std::chrono::hours(1);  // a login that ended by itself would never be seen
  options.http.note_on_stderr = false;
  PrepareServices(services_, {}, options);
  LogCapture log;
  std::atomic<bool> started{false};
  std::thread start([&] {
    InitHook(services_);
    started = true;
  });
  const bool returned = testing::WaitUntil([&] { return started.load(); }, testing::DeadlineIn(30s, 120s));
  start.join();  // a start-up that never returns fails the test by CTest's limit
  EXPECT_TRUE(returned);
  EXPECT_TRUE(services_.tasks->Started());
  EXPECT_EQ(services_.license_token->Get(), "");
  EXPECT_TRUE(log.Contains("[warning] License login: no answer within 1s; start-up goes on without a token"))
      << log.text();
}

TEST_F(InitHookTest, ALoginThatAnswersAfterStartUpStillGivesTheToken) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  std::atomic<bool> hold{true};
  LoopbackServer licence([&](httplib::Server& s) {
    s.Post("/user/login", [&](const httplib::Request&, httplib::Response& res) {
      while (hold) std::this_thread::sleep_for(5ms);
      res.set_content(R"({"code":0,"data":{"access_token":"tok-late"}})", "application/json");
    });
  });
  services_.settings.hook.LICENSE_ADDRESS = licence.Url();
  services_.settings.hook.LICENSE_LOGIN_WAIT_SECONDS = 1;
  HookServiceOptions options = SmallAndQuick();
  options.http.attempt_timeout = std::chrono::hours(1);
  PrepareServices(services_, {}, options);
  LogCapture log;
  InitHook(services_);
  EXPECT_TRUE(log.Contains("no answer within 1s")) << log.text();
  EXPECT_EQ(services_.license_token->Get(), "");
  hold = false;
  EXPECT_TRUE(testing::WaitFor([&] { return services_.license_token->Get() == "tok-late"; }));
}

TEST_F(InitHookTest, SuccessfulLoginKeepsTheToken) {
  TREL_REQUIRE_DB(tdb_);
  ASSERT_TRUE(Open());
  LoopbackServer licence([](httplib::Server& s) {
    s.Post("/user/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":0,"data":{"access_token":"tok-1"}})", "application/json");
    });
  });
  services_.settings.hook.LICENSE_ADDRESS = licence.Url();
  PrepareServices(services_, {}, SmallAndQuick());
  InitHook(services_);
  EXPECT_EQ(services_.license_token->Get(), "tok-1");
}

}  // namespace
}  // namespace trel
