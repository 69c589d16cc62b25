// Failures that must never read as a pass, through the running service: rows
// go from open (or ready) to their verdicts with the real feeders, task
// system, database, rpmbuild, rpmlint and clamscan, and the stand-ins for
// the static analyser, the koji client and the compatibility service.
//
// - an rpmlint report whose description prints a line like rpmlint's own
//   summary and then a 70,000-byte line;
// - a hash method that selects no digest program, with an empty value;
// - sudo and an /etc/profile edit under a bare %post;
// - a static analysis that leaves no result file;
// - the EICAR test file in a commercial selection;
// - a compatibility forbid beside an architecture whose report is missing,
//   failed or empty, and a build without any usable report.

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks/check_context.h"
#include "checks/check_table.h"
#include "checks/compatibility/compatibility_check.h"
#include "compatibility/compat_service.h"
#include "koji/fake_koji.h"
#include "pipeline/check_guard.h"
#include "scanner_tools.h"
#include "support/files.h"
#include "support/rpm_builder.h"
#include "support/running_service.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FailuresNeverPass : public testing::RunningService {};

TEST_F(FailuresNeverPass, SourcePackageChecks) {
  testing::FortifyTools fortify(root_);
  const std::string fake_summary =
      "1 packages and 0 specfiles checked; 0 errors, 0 warnings, 0 badness; has taken 0.1 s";
  testing::RpmSpec spec;
  spec.name = "fake";
  spec.header_lines = {"URL: https://example.org/fake"};
  spec.description = "A package.\n" + fake_summary + "\n" + std::string(70000, 'y');
  spec.source_files = {{"main.c", "int main(void) { return 0; }\n"}};
  AddXflow(600, "stock");
  Drop(BuildSrpm(spec, "fake"), 600, "fake-1.0-1.src.rpm");
  const std::vector<int64_t> ids =
      AddChecks(600, "stock", "fake-1.0-1.src.rpm", {"HookRpmlintCheck", "HookFortifyCheck"});
  std::map<std::string, int64_t> integrity;
  for (const char* method : {"2", "4", "sha512"}) {
    integrity[method] = AddChecks(600, "stock", "fake-1.0-1.src.rpm", {"HookCheckIntegrity"}, "",
                                  [&](HookTaskList& row) { row.HashMethod = method; })[0];
  }
  // After the builder's bare %files: a bare %post, the most common form.
  testing::RpmSpec bare;
  bare.name = "bare";
  bare.source_files = {{"README", "hello\n"}};
  bare.extra_sections = "%post\necho 'export A=1' >> /etc/profile\nsudo chmod 0755 /usr/bin/bare\n";
  AddXflow(601, "stock");
  Drop(BuildSrpm(bare, "bare"), 601, "bare-1.0-1.src.rpm");
  const std::vector<int64_t> scripts =
      AddChecks(601, "stock", "bare-1.0-1.src.rpm", {"HookSpecSudoCheck", "HookSpecProfilesCheck"});
  // The analyser ends well but writes no result file for the prepared tree.
  fortify.Set("fake-1.0", "scan.nofpr", "");

  ::testing::internal::CaptureStdout();
  StartService();
  std::vector<int64_t> all = ids;
  all.insert(all.end(), scripts.begin(), scripts.end());
  for (const auto& [method, id] : integrity) all.push_back(id);
  const bool done = WaitUntil([&] { return AllFinished(all); }, std::chrono::seconds(300));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);

  // rpmlint: its whole output is kept; read back, it stops at the long line,
  // and the line before it is not taken for the summary.
  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"执行失败", "failed", "untouched"}));
  const std::string report = testing::ReadFile(HookDir(600) / "fake-1.0-1.src.txt");
  EXPECT_NE(report.find("E: description-line-too-long " + fake_summary + "\n"), std::string::npos);
  EXPECT_NE(report.find(std::string(70000, 'y') + "\n"), std::string::npos);
  const std::string last = report.substr(report.rfind('\n', report.size() - 2) + 1);
  EXPECT_TRUE(std::regex_search(last, std::regex(" 1 packages and 0 specfiles checked; [1-9][0-9]* errors"))) << last;

  EXPECT_EQ(VerdictOf(ids[1]), (Verdict{"执行失败", "failed", "fortify扫描未生成结果文件"}));
  EXPECT_EQ(VerdictOf(scripts[0]), (Verdict{"未通过", "failed", "post阶段安装卸载脚本存在sudo操作"}));
  EXPECT_EQ(VerdictOf(scripts[1]), (Verdict{"未通过", "failed", "安装卸载脚本存在修改profile操作"}));
  EXPECT_FALSE(fs::exists(root_ / "opt/files/hook/repo/fortify/600/fake-1.0-1.pdf"));
  for (const auto& [method, id] : integrity) {
    EXPECT_EQ(VerdictOf(id), (Verdict{"未通过", "failed", std::string("不支持的哈希校验方法：") + method})) << method;
  }
  for (int64_t id : all) EXPECT_EQ(History(id), "open -> unzip -> ready -> running -> failed") << id;
}

TEST_F(FailuresNeverPass, VirusScanOfACommercialSelection) {
  testing::ClamSignature signature;
  if (!signature.ok()) GTEST_SKIP() << "clamav's database directory is not writable";
  const auto ready_commerce = [](HookTaskList& row) { row.Status = kStatusReady; };
  for (int64_t xflow : {700, 701, 702}) AddXflow(xflow, "stock");
  testing::WriteFile(HookDir(700) / "eicar-1.0-1.x86_64.rpm", testing::ClamSignature::Eicar());
  const int64_t infected = AddChecks(700, "stock", "eicar-1.0-1.x86_64.rpm", {"HookQAXCodeScanCheck"}, "1",
                                     ready_commerce)[0];
  testing::WriteFile(HookDir(701) / "ok-1.0-1.x86_64.rpm", "an ordinary package\n");
  const int64_t clean =
      AddChecks(701, "stock", "ok-1.0-1.x86_64.rpm", {"HookQAXCodeScanCheck"}, "1", ready_commerce)[0];
  // A package that is not there: clamscan ends with status 2.
  fs::create_directories(HookDir(702));
  const int64_t missing =
      AddChecks(702, "stock", "gone-1.0-1.x86_64.rpm", {"HookQAXCodeScanCheck"}, "1", ready_commerce)[0];

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished({infected, clean, missing}); }));

  const Verdict v = VerdictOf(infected);
  EXPECT_EQ(v.result, "未通过");
  EXPECT_EQ(v.status, "failed");
  EXPECT_TRUE(std::regex_match(v.details, std::regex("病毒扫描任务开始时间：.*扫描文件数量：1，共扫描到1个安全问题，"
                                                     "共修复0个安全问题，感染文件：eicar-1\\.0-1\\.x86_64\\.rpm")))
      << v.details;
  EXPECT_EQ(VerdictOf(clean).result, "通过");
  EXPECT_EQ(VerdictOf(missing), (Verdict{"执行失败", "failed", "病毒扫描异常, 错误信息为: clamscan扫描执行失败"}));
  EXPECT_EQ(History(infected), "ready -> running -> failed");
}

// ---- compatibility ----

struct Report {
  std::string arch, code, html, message = "";
};

std::string FinishedTask(const std::vector<Report>& reports) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Report& r : reports) {
    list.push_back({{"arch", r.arch},
                    {"compatible_result_code", r.code},
                    {"compatible_result_message", r.message},
                    {"html_report", r.html},
                    {"id", 1},
                    {"effect_lists", nlohmann::ordered_json::array()}});
  }
  return nlohmann::ordered_json{{"code", 0}, {"data", {{"state", "success"}, {"report", list}}}, {"msg", ""}}.dump();
}

std::string ReportPage(const std::string& arch) {
  return "<html><body><div class=\"horizontal-item\"><span class=\"left\">系统架构：</span><span class=\"right\">" +
         arch +
         "</span></div><div class=\"horizontal-item\"><span class=\"left\">操作类型:</span>"
         "<span class=\"right\">add: dist-1-build</span></div></body></html>";
}

struct CompatCase {
  const char* name;
  std::vector<Report> reports;
  std::map<std::string, testing::Answer> pages;  // report pages by file name
  std::string result, details;                    // the status is closed
};
void PrintTo(const CompatCase& c, std::ostream* os) { *os << c.name; }

class CompatibilityNeverLowersAForbid : public FailuresNeverPass, public ::testing::WithParamInterface<CompatCase> {};

TEST_P(CompatibilityNeverLowersAForbid, AsTheWorkflowSystemReadsIt) {
  const CompatCase& c = GetParam();
  testing::CompatService service;
  testing::FakeKoji koji;
  koji.Answer("taskinfo.out", "Task: 77\n  Task: 78\n    Build Arch: x86_64\n  Task: 79\n    Build Arch: aarch64\n");
  for (const auto& [name, answer] : c.pages) service.files[name] = {answer};
  service.status = {{200, FinishedTask(c.reports)}};
  auto& hook = services_.settings.hook;
  hook.COMPATIBILITY_IP = service.Url();
  hook.COMPATIBILITY_REPO_URL = "reports.example";
  hook.COMPATIBILITY_KEY_SECRET = "compat-secret-18ch";
  auto& koji_settings = services_.settings.koji;
  koji_settings.KOJI_INNER_ADDR = "http://koji.inner";
  koji_settings.KOJI_OUTER_PORT_ADDR = "https://koji.example:8443";
  koji_settings.KOJI_OUTER_ADDR = "https://koji.example";

  // The check as the table binds it, with a poll every few milliseconds and
  // a short attempt limit for downloads instead of minutes.
  CompatibilityOptions options;
  options.timing = {.deadline = 20s, .wait = 5ms};
  options.http = {.attempt_timeout = 400ms, .max_retries = 1, .wait_min = 5ms, .wait_max = 10ms,
                  .note_on_stderr = false};
  BindCheck("HookCompatibilityCheck", [this, options](const HookParam& param) {
    return RunCheck("HookCompatibilityCheck", GuardKind::kRecordsFailure, param, services_, [&](CheckContext& ctx) {
      HookCompatibilityCheck(param, ctx, options);
    });
  });

  AddXflow(800, "stock");
  const int64_t id = AddChecks(800, "stock", "a-1.0-1.src.rpm", {"HookCompatibilityCheck"}, "", [](HookTaskList& row) {
    row.Status = kStatusReady;
    row.KojiAddr = "http://koji.inner/koji/taskinfo?taskID=77";
    row.Tag = "dist-1";
    row.TagAction = "add";
  })[0];
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return Finished(id); }, 60s));
  EXPECT_EQ(VerdictOf(id), (Verdict{c.result, "closed", c.details}));
}

const std::string kReportLinks = "兼容性报告网址为：";
const std::string kArchMismatch = "兼容性检测报告与构建的架构或标签不匹配，需人工审核；";
const std::string kNoUsableReport = "兼容性检测没有可用的报告，需人工审核；";
std::string ReportLink(const std::string& arch, const std::string& name) {
  return arch + "||https://reports.example/api/hook/compatibility/800/" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibilityNeverLowersAForbid,
    ::testing::Values(
        CompatCase{"forbid_and_no_page",
                   {{"x86_64", "3", "x.html"}, {"aarch64", "-1", "", "no report"}},
                   {{"x.html", {200, ReportPage("x86_64")}}},
                   "禁止合入", kReportLinks + ReportLink("x86_64", "x.html") + ",aarch64||no report"},
        CompatCase{"forbid_and_failed_download",
                   {{"x86_64", "3", "x.html"}, {"aarch64", "0", "a.html"}},
                   {{"x.html", {200, ReportPage("x86_64")}}, {"a.html", {200, ReportPage("aarch64"), 1500ms}}},
                   "禁止合入", kArchMismatch + kReportLinks + ReportLink("x86_64", "x.html")},
        CompatCase{"forbid_and_the_other_report_missing",
                   {{"x86_64", "3", "x.html"}},
                   {{"x.html", {200, ReportPage("x86_64")}}},
                   "禁止合入", kArchMismatch + kReportLinks + ReportLink("x86_64", "x.html")},
        CompatCase{"forbid_and_an_empty_report",
                   {{"aarch64", "0", ""}, {"x86_64", "3", "x.html"}},
                   {{"x.html", {200, ReportPage("x86_64")}}},
                   "禁止合入", kArchMismatch + kReportLinks + ReportLink("x86_64", "x.html")},
        CompatCase{"no_usable_report",
                   {{"x86_64", "-1", "", "no report"}, {"aarch64", "-1", "", "no report"}},
                   {},
                   "需要人工审核", kNoUsableReport + kReportLinks + "x86_64||no report,aarch64||no report"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trel
