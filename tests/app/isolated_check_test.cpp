// Checks run in processes of their own: through the real dispatch, the real
// feeders and the real database, a check that crashes, exits early, grows
// without end, spins or sleeps costs its own row (failed / 执行失败 with the
// reason) while the rows beside it pass.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/check_child.h"
#include "app/check_host.h"
#include "app/isolated_checks.h"
#include "app/test_check_host.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/execute.h"
#include "report/compatibility_page.h"
#include "store/hook_task.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/running_service.h"
#include "support/wait_for.h"

namespace trel::testing {
namespace {

// Whether a process whose command line holds `argument` runs (a zombie has
// none).
bool ProgramRunning(const std::string& argument) {
  return FindProcess([&](const std::string& cmdline) { return cmdline.find(argument) != std::string::npos; }) > 0;
}

HookResultMap Passed(const std::string& details) {
  return {{"status", kStatusClosed}, {"hook_result", kVerdictPassed}, {"hook_details", details}};
}

// Recurses until the stack runs out, as a parser on nested input would.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return frame[0];  // never: the stack ends long before
  return Recurse(depth + 1) + frame[0];
}

// A passing check that needs what its process rebuilds: the hook tree, the
// database (its own connection) and the logger (its line reaches the
// service's log).
CheckResult ReadsItsRow(const HookParam& param, Services& services) {
  std::ifstream marker(Paths::Under("/marker"));
  std::string text;
  std::getline(marker, text);
  auto rows = GetHookTaskListByXflowId(*services.db, std::to_string(param.XflowId));
  std::string status;
  for (const HookTaskList& row : rows.value_or(std::vector<HookTaskList>{})) {
    if (row.Id == param.Id) status = row.Status;
  }
  TLOG_INFO("hosted check saw row {} as {}", param.Id, status);
  return Passed(text + " " + status);
}

const bool kRegistered = [] {
  RegisterHostedCheck("TestReadsItsRow", ReadsItsRow);
  RegisterHostedCheck("TestStackOverflow", [](const HookParam&, Services&) -> CheckResult {
    Recurse(0);
    return Passed("unreachable");
  });
  // The page that once overflowed a worker's stack inside the HTML parser.
  RegisterHostedCheck("TestReadsTheDivPage", [](const HookParam&, Services&) -> CheckResult {
    std::string page;
    for (int i = 0; i < 30000; ++i) page += "<div></x>";
    auto items = ReadReportPageItems(page);
    if (!items) return HookResultMap{{"status", kStatusFailed}, {"hook_result", kVerdictNotPassed}};
    return Passed(std::to_string(items->size()));
  });
  // Forks a process that would hold the run's pipe for ever, and passes.
  RegisterHostedCheck("TestLeavesAProcessBehind", [](const HookParam&, Services&) -> CheckResult {
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    return Passed("left one behind");
  });
  RegisterHostedCheck("TestExitsEarly", [](const HookParam&, Services&) -> CheckResult { ::_exit(3); });
  RegisterHostedCheck("TestGrowsWithoutEnd", [](const HookParam&, Services&) -> CheckResult {
    std::vector<std::unique_ptr<char[]>> kept;
    for (;;) {
      kept.emplace_back(new char[size_t{16} << 20]);
      std::memset(kept.back().get(), 1, size_t{16} << 20);
    }
  });
  RegisterHostedCheck("TestSpins", [](const HookParam&, Services&) -> CheckResult {
    volatile uint64_t n = 0;
    for (;;) n = n + 1;
  });
  // Waits for an outside program (in a process group of its own) that
  // would outlive the run by far.
  RegisterHostedCheck("TestWaitsForAProgram", [](const HookParam&, Services&) -> CheckResult {
    CmdOptions sleep;
    sleep.Name = "sleep";
    sleep.Args = {fmt::format("4242.{}", ::getpid())};  // names this test process
    ExecuteWithTimeout(sleep, std::chrono::hours(2));
    return Passed("the program ended");
  });
  return true;
}();

class IsolatedChecks : public RunningService {
 protected:
  // Binds each hosted check the test names to a run through the host, adds
  // one row per check and starts the service.
  std::vector<int64_t> Run(const std::vector<std::string>& checks) {
    AddXflow(400, "stock");
    const std::string package = "iso-1.0-1.src.rpm";
    RpmSpec spec;
    spec.name = "iso";
    Drop(BuildSrpm(spec, "iso"), 400, package);
    std::ofstream(Paths::Under("/marker")) << "marker-from-the-tree\n";
    for (const std::string& check : checks) {
      BindCheck(check, trel::BindIsolated(TestCheckHost(), check, services_));
    }
    const auto ids = AddChecks(400, "stock", package, checks);
    StartService();
    return ids;
  }
};

TEST_F(IsolatedChecks, ACrashCostsItsOwnRowAndTheOthersPass) {
  LogCapture log;
  const auto ids = Run({"TestStackOverflow", "TestReadsItsRow", "TestExitsEarly", "TestReadsItsRow",
                        "TestReadsTheDivPage", "HookSpecFileCheck", "TestLeavesAProcessBehind"});
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }, Scaled(std::chrono::seconds(60))));

  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"执行失败", "failed", "check ended by signal 11"}));
  EXPECT_EQ(VerdictOf(ids[2]), (Verdict{"执行失败", "failed", "check ended without a result (exit status 3)"}));
  for (int64_t id : {ids[1], ids[3]}) {
    // Its own process read the tree and its row (running, under this run's claim).
    EXPECT_EQ(VerdictOf(id), (Verdict{"通过", "closed", "marker-from-the-tree running"}));
    EXPECT_TRUE(log.Contains(fmt::format("hosted check saw row {} as running", id))) << log.text();
  }
  // A check of the table, in its own process as the service runs it: it read
  // the prepared tree and judged the spec.
  EXPECT_EQ(VerdictOf(ids[5]), (Verdict{"未通过", "failed", "iso spec文件不符合规范"}));
  // What a run leaves behind does not hold its worker.
  EXPECT_EQ(VerdictOf(ids[6]), (Verdict{"通过", "closed", "left one behind"}));
  // The deep page gives a verdict of its own, or costs only its row.
  EXPECT_NE(VerdictOf(ids[4]).result, "") << VerdictOf(ids[4]).details;
  EXPECT_TRUE(log.Contains(fmt::format("check cut short: row {} check TestStackOverflow: check ended by signal 11",
                                       ids[0])))
      << log.text();
}

// One limit at a time: under ThreadSanitizer filling memory costs CPU time
// enough to meet a CPU limit first.
TEST_F(IsolatedChecks, ARunPastItsMemoryLimitIsEnded) {
  services_.settings.hook.CHECK_MEMORY_MB = 256;
  const auto ids = Run({"TestGrowsWithoutEnd", "TestReadsItsRow"});
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }, Scaled(std::chrono::seconds(60))));

  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"执行失败", "failed", "over its memory limit of 256 MiB"}));
  EXPECT_EQ(VerdictOf(ids[1]), (Verdict{"通过", "closed", "marker-from-the-tree running"}));
}

TEST_F(IsolatedChecks, ARunPastItsCpuLimitIsEnded) {
  services_.settings.hook.CHECK_CPU_SECONDS = 1;
  const auto ids = Run({"TestSpins", "TestReadsItsRow"});
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }, Scaled(std::chrono::seconds(60))));

  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"执行失败", "failed", "over its CPU-time limit of 1 s"}));
  EXPECT_EQ(VerdictOf(ids[1]), (Verdict{"通过", "closed", "marker-from-the-tree running"}));
}

TEST_F(IsolatedChecks, ARunPastItsTimeLimitIsEndedWithTheProgramsItStarted) {
  const int64_t limit = 2 * TimeScale();
  services_.settings.hook.CHECK_TIME_SECONDS = limit;
  const auto ids = Run({"TestWaitsForAProgram", "TestReadsItsRow"});
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }, Scaled(std::chrono::seconds(60))));

  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"执行失败", "failed", fmt::format("over its time limit of {} s", limit)}));
  EXPECT_EQ(VerdictOf(ids[1]), (Verdict{"通过", "closed", "marker-from-the-tree running"}));
  // The program the check had started is ended with it.
  EXPECT_TRUE(WaitFor([] { return !ProgramRunning(fmt::format("sleep 4242.{}", ::getpid())); },
                      std::chrono::seconds(10)));
}

// The hosts are this program started again: one that was started as a host
// and did not become one (its main forgot to ask) must not start hosts of
// its own, each of which would start more.
TEST(CheckHostStart, RefusedInAProgramStartedAsAHost) {
  ::setenv("TREL_CHECK_HOST_SOCKET", "3", 1);
  const auto hosts = CheckHost::Start(1);
  ::unsetenv("TREL_CHECK_HOST_SOCKET");
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().kind(), ErrorKind::kRefused);
}

// A host that ends before it is set up stops start-up with why, instead of
// failing the first row sent to it.
TEST(CheckHostStart, AHostThatEndsBeforeItIsReadyFailsTheStart) {
  const auto hosts = CheckHost::Start(2, "/bin/false");
  ASSERT_FALSE(hosts);
  EXPECT_THAT(hosts.error().what(), ::testing::MatchesRegex("check host [0-9]+ did not start: ended with exit status 1"));
}

}  // namespace
}  // namespace trel::testing
