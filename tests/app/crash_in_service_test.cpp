// The service binary with a check whose process is ended from outside, as a
// parser fault would end it, and a service killed while a check runs: the
// QAX scan, whose scanner is a stand-in that takes a while (and, for the
// package "victim", for ever).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
#include "support/processes.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process whose command line holds both texts, or -1.
pid_t ProcessWith(const std::string& a, const std::string& b) {
  return testing::FindProcess([&](const std::string& cmdline) {
    return cmdline.find(a) != std::string::npos && cmdline.find(b) != std::string::npos;
  });
}

class CrashInTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    const fs::path qax = dir_.path() / "opt/files/hook/qaxsafe";
    fs::create_directories(qax);
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{"qaxsafed", "#!/bin/sh\nexit 0\n"},
          {"qaxScanTools", "#!/bin/bash\n"
                           "case \"$1\" in *victim*) sleep " + Forever() + " ;; *) sleep 0.2 ;; esac\n"
                           "echo 'all json:'\n"
                           "echo '{\"type\":0,\"info\":{\"starttime\":0,\"endtime\":0,"
                           "\"timeused\":0,\"scanned\":1,\"found\":0,\"fixed\":0}}'\n"}}) {
      std::ofstream(qax / name) << text;
      fs::permissions(qax / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    db_.Exec("insert into trel_xflow (id, type, user_id) values (1, 'binary', 1)");
    port_ = testing::FreePort();
    const std::string ini = fmt::format(
        "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\n"
        "[log]\nLOG_LEVEL = info\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n"
        // A restart waits one lease for its killed predecessor's heartbeat.
        "[cluster]\nLEASE_SECONDS = 2\n",
        port_, db_.name(), db_.host(), db_.port(), db_.user());
    const std::string yaml =
        "trel_hook:\n  corn_job:\n"
        "    - job_name: HookUnzipTask\n      job_time: 1s\n"
        "    - job_name: HookDeliverTask\n      job_time: 1s\n";
    service_ = std::make_unique<testing::ServiceProcess>(TREL_BINARY_PATH, dir_.path(), "service", ini, yaml);
  }

  // One QAX row per package, of the "binary" type, with its tree in place
  // (the scan of "victim" never ends).
  void AddRows(const std::vector<std::string>& packages) {
    std::string rows;
    for (const std::string& package : packages) {
      rows += fmt::format("{}('open', 'binary', 1, 'HookQAXCodeScanCheck', '{}-1.0-1.src.rpm', 't')",
                          rows.empty() ? "" : ",", package);
      fs::create_directories(dir_.path() / fmt::format("opt/files/trel/hook/1/{0}-1.0-1/BUILD/{0}-1.0", package));
    }
    db_.Exec("insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, task_id) values " +
             rows);
  }

  bool Answers() const {
    auto res = httplib::Client("127.0.0.1", port_).Get("/healthz");
    return res && res->status == 200;
  }

  // The victim's scanner, once it runs (its parent is the run's process).
  pid_t VictimScanner() {
    pid_t scanner = -1;
    const std::string tree = dir_.path().string() + "/";
    testing::WaitUntil([&] { return (scanner = ProcessWith(tree, "victim-1.0-1")) > 0; }, deadline_, 50ms);
    return scanner;
  }

  std::string Row(const std::string& package, const std::string& column) {
    return db_.Scalar(fmt::format(
        "select coalesce({}::text, '') from trel_hook_task_list where srpm_name = '{}-1.0-1.src.rpm'", column,
        package));
  }

  // The victim's sleep: its argument names this test process, so that no
  // other test's sleep is taken for it.
  static std::string Forever() { return fmt::format("3131.{}", ::getpid()); }
  static bool Asleep() { return ProcessWith("sleep", Forever()) > 0; }

  const std::chrono::steady_clock::time_point deadline_ = testing::DeadlineIn(60s, 240s);
  testing::TestDatabase db_;
  testing::TempDir dir_{"crash"};
  int port_ = 0;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(CrashInTheService, ACheckEndedBySignalCostsItsRowAndTheServiceAnswersThroughout) {
  AddRows({"victim", "a", "b", "c"});
  service_->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return Answers(); }, deadline_, 100ms)) << service_->Output();

  const pid_t scanner = VictimScanner();
  ASSERT_GT(scanner, 0) << service_->Log();
  const pid_t run = testing::ParentOf(scanner);
  ASSERT_GT(run, 1);
  ASSERT_EQ(::kill(run, SIGSEGV), 0);

  bool answered_throughout = true;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        answered_throughout = Answers() && answered_throughout;
        return db_.Scalar("select count(*) from trel_hook_task_list where status in ('closed', 'failed')") == "4";
      },
      deadline_, 200ms))
      << service_->Log();
  EXPECT_TRUE(answered_throughout);
  EXPECT_EQ(Row("victim", "status"), "failed");
  EXPECT_EQ(Row("victim", "hook_result"), "执行失败");
  EXPECT_EQ(Row("victim", "hook_details"), "check ended by signal 11");
  for (const char* package : {"a", "b", "c"}) EXPECT_EQ(Row(package, "status"), "closed") << package;
  EXPECT_TRUE(testing::WaitUntil([] { return !Asleep(); }, deadline_, 50ms));
  EXPECT_TRUE(service_->Running());
  EXPECT_NE(service_->Log().find("check HookQAXCodeScanCheck: check ended by signal 11"), std::string::npos);
}

// The service killed twice while the same row's check runs: the first
// restart puts the row back and runs it again, the second ends it.
TEST_F(CrashInTheService, ARowCutShortTwiceIsNotRunAThirdTime) {
  AddRows({"victim"});
  for (int cut = 1; cut <= 2; ++cut) {
    service_->Start();
    ASSERT_GT(VictimScanner(), 0) << "run " << cut << "\n" << service_->Log();
    service_->Kill9();
    // The killed service's host ends the run and its scanner.
    ASSERT_TRUE(testing::WaitUntil([] { return !Asleep(); }, deadline_, 50ms));
    EXPECT_EQ(Row("victim", "status"), "running");
  }
  service_->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return Row("victim", "status") == "failed"; }, deadline_, 100ms))
      << service_->Log();
  EXPECT_EQ(Row("victim", "hook_result"), "执行失败");
  EXPECT_EQ(Row("victim", "hook_details"), "check cut short twice (the service ended while it ran); not run again");
  EXPECT_EQ(Row("victim", "cut_short"), "2");
  EXPECT_EQ(ProcessWith(dir_.path().string() + "/", "victim-1.0-1"), -1);
}

}  // namespace
}  // namespace trel
