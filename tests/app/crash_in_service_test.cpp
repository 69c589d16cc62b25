// The service binary with a check whose process is ended from outside, as a
// parser fault would end it: the QAX scan, whose scanner is a stand-in that
// takes a while (and, for one package, for ever). The run of that package is
// sent SIGSEGV: its row ends 执行失败 with the signal, its scanner is gone,
// the other rows pass and the service answers HTTP all along.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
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
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(a) != std::string::npos && cmdline.find(b) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  long ppid = -1;
  std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid);
  return static_cast<pid_t>(ppid);
}

TEST(CrashInTheService, ACheckEndedBySignalCostsItsRowAndTheServiceAnswersThroughout) {
  testing::TestDatabase db;
  TREL_REQUIRE_DB(db);
  testing::TempDir dir{"crash"};
  const fs::path qax = dir.path() / "opt/files/hook/qaxsafe";
  fs::create_directories(qax);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"qaxsafed", "#!/bin/sh\nexit 0\n"},
                                  {"qaxScanTools", "#!/bin/bash\n"
                                                   "case \"$1\" in *victim*) sleep 3131.5 ;; *) sleep 0.2 ;; esac\n"
                                                   "echo 'all json:'\n"
                                                   "echo '{\"type\":0,\"info\":{\"starttime\":0,\"endtime\":0,"
                                                   "\"timeused\":0,\"scanned\":1,\"found\":0,\"fixed\":0}}'\n"}}) {
    std::ofstream(qax / name) << text;
    fs::permissions(qax / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  std::string rows;
  for (const std::string package : {"victim", "a", "b", "c"}) {
    rows += fmt::format("{}('open', 'binary', 1, 'HookQAXCodeScanCheck', '{}-1.0-1.src.rpm', 't')",
                        rows.empty() ? "" : ",", package);
    fs::create_directories(dir.path() / fmt::format("opt/files/trel/hook/1/{0}-1.0-1/BUILD/{0}-1.0", package));
  }
  db.Exec("insert into trel_xflow (id, type, user_id) values (1, 'binary', 1)");
  db.Exec("insert into trel_hook_task_list (status, xflow_type, xflow_id, hook_id, srpm_name, task_id) values " +
          rows);

  const int port = testing::FreePort();
  const std::string ini = fmt::format(
      "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\n"
      "[log]\nLOG_LEVEL = info\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n",
      port, db.name(), db.host(), db.port(), db.user());
  const std::string yaml =
      "trel_hook:\n  corn_job:\n"
      "    - job_name: HookUnzipTask\n      job_time: 1s\n"
      "    - job_name: HookDeliverTask\n      job_time: 1s\n";
  testing::ServiceProcess service(TREL_BINARY_PATH, dir.path(), "service", ini, yaml);
  service.Start();
  const auto deadline = testing::DeadlineIn(60s, 240s);
  const auto answers = [port] {
    auto res = httplib::Client("127.0.0.1", port).Get("/healthz");
    return res && res->status == 200;
  };
  ASSERT_TRUE(testing::WaitUntil(answers, deadline, 100ms)) << service.Output();

  // The victim's scanner runs; its parent is the run's process.
  pid_t scanner = -1;
  ASSERT_TRUE(testing::WaitUntil([&] { return (scanner = ProcessWith("qaxScanTools", "victim")) > 0; }, deadline,
                                 50ms))
      << service.Log();
  const pid_t run = ParentOf(scanner);
  ASSERT_GT(run, 1);
  ASSERT_EQ(::kill(run, SIGSEGV), 0);

  const auto row = [&](const std::string& package, const std::string& column) {
    return db.Scalar(fmt::format("select coalesce({}, '') from trel_hook_task_list where srpm_name = '{}-1.0-1.src.rpm'",
                                 column, package));
  };
  bool answered_throughout = true;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        answered_throughout = answers() && answered_throughout;
        return db.Scalar("select count(*) from trel_hook_task_list where status in ('closed', 'failed')") == "4";
      },
      deadline, 200ms))
      << service.Log();
  EXPECT_TRUE(answered_throughout);
  EXPECT_EQ(row("victim", "status"), "failed");
  EXPECT_EQ(row("victim", "hook_result"), "执行失败");
  EXPECT_EQ(row("victim", "hook_details"), "check ended by signal 11");
  for (const char* package : {"a", "b", "c"}) EXPECT_EQ(row(package, "status"), "closed") << package;
  EXPECT_TRUE(testing::WaitUntil([] { return ProcessWith("sleep", "3131.5") < 0; }, deadline, 50ms));
  EXPECT_TRUE(service.Running());
  EXPECT_NE(service.Log().find("check HookQAXCodeScanCheck: check ended by signal 11"), std::string::npos);
}

}  // namespace
}  // namespace trel
