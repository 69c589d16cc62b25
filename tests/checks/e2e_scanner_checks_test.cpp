// The scanner checks in the running service: the real feeder jobs, the task
// system with the service's step operations and check table, the real
// database, rpmbuild and clamscan; stand-ins for the static analyser, its
// report generator, the QAX tool and its daemon. Every verdict of both checks
// as the workflow system reads it, and time-outs with short limits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/fortify/fortify_check.h"
#include "checks/virus/qax_check.h"
#include "app/start_up.h"
#include "app/step_operations.h"
#include "pipeline/check_guard.h"
#include "pipeline/deliver.h"
#include "pipeline/init_hook.h"
#include "pipeline/jobs.h"
#include "pipeline/koji_load.h"
#include "pipeline/scheduler.h"
#include "scanner_tools.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"
#include "support/verdict.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Verdict;

GuardKind GuardOf(std::string_view name) {
  for (const CheckEntry& e : CheckEntries()) {
    if (e.name == name) return e.guard;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has to
  // be returned.
  ADD_FAILURE() << name << " is not in the check list";
  return GuardKind::kRecordsFailure;
}

class ScannerEndToEnd : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it must be tested here before
    // the tools are set up.
    if (IsSkipped()) return;
    fortify_ = std::make_unique<testing::FortifyTools>(root_);
    qax_ = std::make_unique<testing::QaxTools>(root_);
  }

  // Starts the service's pipeline; `step_two` replaces the dispatch through
  // the check table when given.
  void StartService(std::function<Result<StepTwoOutcome>(const Task&)> step_two = nullptr) {
    // Kept in a member because the short-limit test's lookup calls Find on it from step two, after
    // this function has returned.
    checks_ = std::make_unique<CheckTable>(services_);
    StepOperations ops = ServiceStepOperations(services_, *checks_);
    // Only step two is replaced; the other operations stay those of the service.
    if (step_two) ops.step_two = std::move(step_two);
    HookServiceOptions options;
    options.step1_workers = 2;
    options.step2_workers = 8;
    PrepareServices(services_, std::move(ops), options);
    startQAXSafed();  // start-up starts the scanner's daemon before any scan
    services_.koji_load->MarkMade();
    // The task system starts before the feeder jobs are scheduled, so no job runs against one that
    // has not been started.
    services_.tasks->Start();
    scheduler_ = std::make_unique<Scheduler>();
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookUnzipTask(services_); }));
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookDeliverTask(services_); }));
    scheduler_->Start();
  }

  void TearDown() override {
    if (scheduler_) scheduler_->Stop();
    if (services_.tasks) {
      services_.tasks->Stop();
      services_.tasks->Join();
    }
    qax_.reset();
    fortify_.reset();
    HookFixture::TearDown();
  }

  // Polls every 200 ms on the steady clock, so a change of the system time does not alter the
  // limit. The last call of done() catches a condition that became true during the final sleep.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  // A check that panics leaves its row "running", so waiting for such a row with this would use up
  // the whole limit.
  bool Finished(int64_t id) {
    const std::string s = Column(id, "status");
    return s == "closed" || s == "failed";
  }

  // An unpacked source tree as preparation leaves it; the build id is `top`.
  void Tree(int64_t xflow, const std::string& srpm, const std::string& top) {
    // Cuts off the 8 characters of ".src.rpm": "bar-1.0-1.src.rpm" has 17, which leaves the 9 of
    // "bar-1.0-1". The name must therefore end in that suffix.
    testing::WriteFile(HookDir(xflow) / srpm.substr(0, srpm.size() - 8) / "BUILD" / top / "main.c", "int x;\n");
  }

  // A row of the workflow, ready for step two (or open, to be prepared).
  int64_t AddCheck(int64_t xflow, const std::string& srpm, const std::string& check, const std::string& status,
                   const std::string& is_commerce = "") {
    // insert reports true only for a number not seen before, so the workflow is added once however
    // many checks it gets.
    if (xflows_.insert(xflow).second) AddXflow(xflow, "stock");
    HookTaskList row = Row(xflow, "stock", srpm, check);
    row.Status = status;
    row.IsCommerce = is_commerce;
    // A marker for details that no check has written; it is still there when a run ends without a
    // verdict.
    row.HookDetails = "untouched";
    return AddRow(row);
  }

  Verdict VerdictOf(int64_t id) {
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }

  // The directory is listed in no fixed order, so callers must not expect a given scan's log at a
  // given index.
  std::vector<fs::path> Logs(const fs::path& dir) {
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".log") logs.push_back(e.path());
    }
    return logs;
  }

  std::unique_ptr<testing::FortifyTools> fortify_;
  std::unique_ptr<testing::QaxTools> qax_;
  std::unique_ptr<CheckTable> checks_;
  std::unique_ptr<Scheduler> scheduler_;
  std::set<int64_t> xflows_;
};

// Four different counts, so that a mix-up of two levels would show in the verdict: 0, 2, 5 and 17
// must come out in this order.
const std::string kCountsXml =
    "<ReportDefinition><ReportSection><Title>Report Overview</Title><SubSection><IssueListing><Chart>"
    "<GroupingSection count=\"0\"><groupTitle>Critical</groupTitle></GroupingSection>"
    "<GroupingSection count=\"2\"><groupTitle>High</groupTitle></GroupingSection>"
    "<GroupingSection count=\"5\"><groupTitle>Medium</groupTitle></GroupingSection>"
    "<GroupingSection count=\"17\"><groupTitle>Low</groupTitle></GroupingSection>"
    "</Chart></IssueListing></SubSection></ReportSection></ReportDefinition>";

// Builds the tool's output: a marker line, then the JSON on the next line, with the scanned files
// fixed at 4. QaxReport(1, 3, 1) reports three threats of which one was fixed.
std::string QaxReport(int64_t type, int64_t found, int64_t fixed) {
  return "all json:\n{\"type\":" + std::to_string(type) + ",\"info\":{\"starttime\":0,\"endtime\":0,\"scanned\":4,\"found\":" +
         std::to_string(found) + ",\"fixed\":" + std::to_string(fixed) + "}}\n";
}

TEST_F(ScannerEndToEnd, EveryVerdictAsTheWorkflowSystemReadsIt) {
  testing::ClamSignature signature;
  if (!signature.ok()) GTEST_SKIP() << "clamav's database directory is not writable";

  // A real source package, prepared by the service, whose files are named to
  // reach a shell.
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"main.c", "int main(void) { return 0; }\n"}, {"$(touch pwned).c", ""}, {";reboot.c", ""}};
  Drop(testing::BuildSourceRpm(spec, root_ / "pkgs"), 100, "foo-1.0-1.src.rpm");
  fortify_->Set("foo-1.0", "report.xml", kCountsXml);
  // Both open rows share workflow 100 and so one prepared tree, in which either scan may see files
  // the other has left.
  const int64_t f_counts = AddCheck(100, "foo-1.0-1.src.rpm", "HookFortifyCheck", kStatusOpen);
  const int64_t q_pass = AddCheck(100, "foo-1.0-1.src.rpm", "HookQAXCodeScanCheck", kStatusOpen);

  // Static analysis.
  const int64_t f_commerce = AddCheck(101, "foo-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady, "1");
  // No tree is made for workflow 102, so the scan path is missing. Workflow 101 has none either,
  // yet its commercial row passes without a scan.
  const int64_t f_missing = AddCheck(102, "foo-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);
  Tree(103, "bar-1.0-1.src.rpm", "bar-clean-fails");
  fortify_->Set("bar-clean-fails", "clean.rc", "1");
  const int64_t f_failed = AddCheck(103, "bar-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);
  Tree(104, "bar-1.0-1.src.rpm", "bar-no-result");
  fortify_->Set("bar-no-result", "scan.nofpr", "");
  const int64_t f_no_result = AddCheck(104, "bar-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);
  Tree(105, "bar-1.0-1.src.rpm", "bar-broken-report");
  fortify_->Set("bar-broken-report", "report.xml", "<NotAReport/>");
  const int64_t f_broken = AddCheck(105, "bar-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);

  // QAX.
  const std::map<std::string, std::string> qax_outputs = {
      {"q-threats", QaxReport(1, 3, 1)}, {"q-fixed", QaxReport(1, 2, 2)}, {"q-type0", QaxReport(0, 5, 0)},
      {"q-fraction", "all json:\n{\"type\":1.5}\n"}, {"q-marker-last", "scan\nall json:\n"}, {"q-fails", ""}};
  std::map<std::string, int64_t> q;
  int64_t xflow = 200;
  // The map is walked in key order, so "q-fails" gets workflow 201 and "q-type0" 206. Each case
  // needs its own workflow because all use the same package name and would otherwise share a
  // directory.
  for (const auto& [top, out] : qax_outputs) {
    Tree(++xflow, "baz-1.0-1.src.rpm", top);
    qax_->Set(top, "scan.out", out);
    q[top] = AddCheck(xflow, "baz-1.0-1.src.rpm", "HookQAXCodeScanCheck", kStatusReady);
  }
  qax_->Set("q-fails", "scan.rc", "2");

  // ClamAV, for commercial selections: two packages of one workflow, one of
  // them infected, and a name that breaks a summary line.
  testing::WriteFile(HookDir(300) / "ok-1.0-1.x86_64.rpm", "an ordinary package\n");
  testing::WriteFile(HookDir(300) / "bad-1.0-1.x86_64.rpm", testing::ClamSignature::Infected());
  const int64_t c_clean = AddCheck(300, "ok-1.0-1.x86_64.rpm", "HookQAXCodeScanCheck", kStatusReady, "1");
  const int64_t c_infected = AddCheck(300, "bad-1.0-1.x86_64.rpm", "HookQAXCodeScanCheck", kStatusReady, "1");
  // The line breaks in the name give the scanner's output a line "Time" that is no summary field.
  // This row ends in the index message looked for on stdout and stays "running".
  testing::WriteFile(HookDir(301) / "x\nTime\n.rpm", "harmless\n");
  const int64_t c_broken = AddCheck(301, "x\nTime\n.rpm", "HookQAXCodeScanCheck", kStatusReady, "1");

  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  StartService();
  // The rows with the broken report and the broken name are left out, as they never reach an end
  // status; the wait below looks for their other signs.
  const std::vector<int64_t> finishing = {f_counts, q_pass, f_commerce, f_missing, f_failed, f_no_result,
                                          c_clean,  c_infected, q["q-threats"], q["q-fixed"], q["q-type0"],
                                          q["q-fraction"], q["q-marker-last"], q["q-fails"]};
  const bool done = WaitUntil([&] {
    for (int64_t id : finishing) {
      if (!Finished(id)) return false;
    }
    return log.Contains("HookFortifyCheck panic") && Column(c_broken, "status") == "running";
  });
  // "running" is also the status during the scan, so it does not tell that the broken-name scan is
  // over. The pause gives it time to print its message before the capture ends.
  std::this_thread::sleep_for(1s);
  // Fetched before the assertion, which returns from the test on failure and would leave stdout
  // captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << log.text();

  EXPECT_EQ(VerdictOf(f_counts),
            (Verdict{"通过", "closed",
                     "fortify扫描成功, 重要等级问题数: 0, 高等级问题数: 2, 中等级问题数: 5, 低等级问题数: 17"}));
  EXPECT_EQ(History(f_counts), "open -> unzip -> ready -> running -> closed");
  EXPECT_TRUE(fs::is_regular_file(root_ / "opt/files/hook/repo/fortify/100/foo-1.0-1.pdf"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "opt/files/hook/repo/fortify/100/foo-1.0-1.xml"));
  const std::vector<testing::ToolCall> calls = fortify_->Calls("foo-1.0");
  // Stops the test here if the call list is too short for calls[1].
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "translate");
  // The whole file name arrives as one argument, neither expanded nor split, with "./" in front.
  EXPECT_NE(std::find(calls[1].args.begin(), calls[1].args.end(), "./$(touch pwned).c"), calls[1].args.end());
  EXPECT_NE(std::find(calls[1].args.begin(), calls[1].args.end(), "./;reboot.c"), calls[1].args.end());
  // A shell would have created the file in its working directory, so both the build tree and the
  // test's own directory are looked at.
  EXPECT_FALSE(fs::exists(HookDir(100) / "foo-1.0-1/BUILD/foo-1.0/pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  EXPECT_EQ(VerdictOf(f_commerce), (Verdict{"通过", "closed", "商业软件选型二进制包不进行fortify检测"}));
  EXPECT_EQ(VerdictOf(f_missing), (Verdict{"未通过", "failed", "Fortify扫描路径不存在"}));
  EXPECT_EQ(VerdictOf(f_failed), (Verdict{"未通过", "failed", "fortify扫描失败"}));
  // A tool that exits with an error gives 未通过, while a scan that ends without a result file gives
  // 执行失败.
  EXPECT_EQ(VerdictOf(f_no_result), (Verdict{"执行失败", "failed", "fortify扫描未生成结果文件"}));
  EXPECT_FALSE(fs::exists(root_ / "opt/files/hook/repo/fortify/104/bar-1.0-1.pdf"));
  // An unreadable report is logged only; the row waits for the time-out job.
  EXPECT_EQ(VerdictOf(f_broken), (Verdict{"", "running", "untouched"}));
  EXPECT_TRUE(log.Contains("[error] HookFortifyCheck panic，reason：report: the document has no element")) << log.text();

  EXPECT_EQ(VerdictOf(q_pass).result, "通过");
  EXPECT_EQ(VerdictOf(q_pass).status, "closed");
  // The stand-in counted the files of the prepared tree (with the scan log
  // and, when the analysis got there first, its result file).
  EXPECT_TRUE(std::regex_search(VerdictOf(q_pass).details, std::regex("扫描文件数量：[45]，共扫描到0个安全问题")))
      << VerdictOf(q_pass).details;
  EXPECT_EQ(VerdictOf(q["q-threats"]).result, "未通过");
  EXPECT_EQ(VerdictOf(q["q-threats"]).status, "closed");
  // The threats left over decide: 3 found and 1 fixed fails, while 2 found and 2 fixed passes
  // below. With type 0 the row passes even with 5 found and none fixed.
  EXPECT_NE(VerdictOf(q["q-threats"]).details.find("扫描文件数量：4，共扫描到3个安全问题，共修复1个安全问题"),
            std::string::npos);
  EXPECT_EQ(VerdictOf(q["q-fixed"]).result, "通过");
  EXPECT_EQ(VerdictOf(q["q-type0"]).result, "通过");
  // 1.5 is valid JSON but no whole number, so parsing fails. A marker with nothing after it gets a
  // message of its own, asking for a retry.
  EXPECT_EQ(VerdictOf(q["q-fraction"]), (Verdict{"执行失败", "failed", "扫描结果解析失败"}));
  EXPECT_EQ(VerdictOf(q["q-marker-last"]), (Verdict{"执行失败", "failed", "扫描结果异常，请重试"}));
  EXPECT_EQ(VerdictOf(q["q-fails"]), (Verdict{"执行失败", "failed", "奇安信病毒扫描失败"}));
  EXPECT_TRUE(qax_->DaemonStarted());

  EXPECT_EQ(VerdictOf(c_clean).result, "通过");
  // The times change with each run, so they are matched by shape only.
  EXPECT_TRUE(std::regex_search(VerdictOf(c_clean).details,
                                std::regex("结束时间：  \\d{4}:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d,耗时0秒，扫描文件数量：1，")))
      << VerdictOf(c_clean).details;
  EXPECT_EQ(VerdictOf(c_infected).result, "未通过");
  // An infected package ends "failed" here, whereas threats found by the QAX tool end "closed".
  EXPECT_EQ(VerdictOf(c_infected).status, "failed");
  EXPECT_TRUE(VerdictOf(c_infected).details.ends_with("，感染文件：bad-1.0-1.x86_64.rpm")) << VerdictOf(c_infected).details;
  // The two scans of workflow 300 each kept their own log.
  const std::vector<fs::path> logs = Logs(HookDir(300));
  ASSERT_EQ(logs.size(), 2u);
  // Joined because either log may come first in the listing.
  const std::string both = testing::ReadFile(logs[0]) + testing::ReadFile(logs[1]);
  EXPECT_NE(both.find("ok-1.0-1.x86_64.rpm: OK"), std::string::npos);
  // clamscan adds ".UNOFFICIAL" to the names of signatures that do not come from the official
  // databases.
  EXPECT_NE(both.find("bad-1.0-1.x86_64.rpm: Trel.Test.Marker.UNOFFICIAL FOUND"), std::string::npos);
  EXPECT_EQ(Column(c_broken, "status"), "running");
  EXPECT_NE(out.find("HookQAXCodeScanCheck panic，reason： index out of range"), std::string::npos) << out;
}

TEST_F(ScannerEndToEnd, ScansStillRunningAtTheirLimitAreKilled) {
  // The service with the scanner checks bound as the check table binds them,
  // but with 5-second limits instead of 7,200 s (long enough for the steps that
  // do end on a busy machine).
  std::map<std::string, CheckFn, std::less<>> short_limits;
  // Goes through RunCheck with the guard kind of the real table, so that failures are handled as
  // in the service and only the limit differs.
  short_limits["HookFortifyCheck"] = [this](const HookParam& param) {
    return RunCheck("HookFortifyCheck", GuardOf("HookFortifyCheck"), param, services_, [&](CheckContext& ctx) {
      HookFortifyCheck(param, ctx, FortifyOptions{.step_limit = 5s});
    });
  };
  short_limits["HookQAXCodeScanCheck"] = [this](const HookParam& param) {
    return RunCheck("HookQAXCodeScanCheck", GuardOf("HookQAXCodeScanCheck"), param, services_, [&](CheckContext& ctx) {
      HookQAXCodeScanCheck(param, ctx, VirusScanOptions{.qax_limit = 5s});
    });
  };
  // Ids without a short limit fall through to the real table. The map's std::less<> lets find take
  // the string_view without building a string.
  const CheckLookup lookup = [&](std::string_view id) -> const CheckFn* {
    const auto it = short_limits.find(id);
    return it == short_limits.end() ? checks_->Find(id) : &it->second;
  };

  Tree(400, "foo-1.0-1.src.rpm", "slow-translation");
  fortify_->Set("slow-translation", "translate.sleep", "60");
  const int64_t translation = AddCheck(400, "foo-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);
  Tree(401, "foo-1.0-1.src.rpm", "slow-scan");
  fortify_->Set("slow-scan", "scan.sleep", "60");
  const int64_t scan = AddCheck(401, "foo-1.0-1.src.rpm", "HookFortifyCheck", kStatusReady);
  Tree(402, "foo-1.0-1.src.rpm", "slow-qax");
  qax_->Set("slow-qax", "scan.sleep", "60");
  const int64_t qax = AddCheck(402, "foo-1.0-1.src.rpm", "HookQAXCodeScanCheck", kStatusReady);

  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  StartService([&](const Task& task) { return deliverSingleTask(*services_.db, lookup, task); });
  const bool done = WaitUntil([&] { return Finished(translation) && Finished(scan) && Finished(qax); }, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  // The tools sleep for 60 s, so an end within 40 s means they were cut off at the 5 s limit and
  // not waited for.
  EXPECT_LT(took, 40s);
  EXPECT_EQ(VerdictOf(translation), (Verdict{"未通过", "failed", "fortify扫描超时"}));
  EXPECT_EQ(VerdictOf(scan), (Verdict{"未通过", "failed", "fortify扫描超时"}));
  // A QAX time-out has no message of its own: the row reads the same as after an exit code of 2 in
  // the test above.
  EXPECT_EQ(VerdictOf(qax), (Verdict{"执行失败", "failed", "奇安信病毒扫描失败"}));
  // Both analyser rows carry the same message, so the last recorded call tells which step was cut
  // off, and that no later step was started after it.
  EXPECT_EQ(fortify_->Calls("slow-translation").back().kind, "translate");
  EXPECT_EQ(fortify_->Calls("slow-scan").back().kind, "scan");
}

}  // namespace
}  // namespace trel
