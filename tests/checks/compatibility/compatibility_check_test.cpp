// HookCompatibilityCheck against a scripted stand-in of the compatibility
// service and the stand-in koji client: every failure the check writes,
// every result code, the aborts of the report evaluation, the stored
// reports, the affected-package records and the access key.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks/check_table.h"
#include "checks/check_context.h"
#include "checks/compatibility/compatibility_check.h"
#include "checks/compatibility/compatibility_key.h"
#include "compat_service.h"
#include "koji/fake_koji.h"
#include "pipeline/check_guard.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/small_stack.h"
#include "support/verdict.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;

// The 501 is repeated as plain text in kRepo, in the effect-list query and in the expected skip
// log line, so a new value here has to be carried to those places as well.
constexpr int64_t kXflow = 501;
constexpr const char* kSrpm = "a-1.0-1.src.rpm";
constexpr const char* kSecret = "compat-secret-18ch";
// The prefix expected before a stored report's name: the COMPATIBILITY_REPO_URL set in SetUp, then
// a fixed path, then the workflow id. It has to follow both values if either changes.
constexpr const char* kRepo = "https://reports.example:8443/api/hook/compatibility/501/";
// Starts with the KOJI_INNER_ADDR of SetUp, which the check is expected to swap for the outer
// address before sending it on; the taskID of 77 is the id the koji call is expected to carry.
constexpr const char* kStockPage = "http://koji.inner/koji/taskinfo?taskID=77";
// A noarch build has one architecture line however many reports come back, so cases using it
// expect no mismatch from the number of reports; each page is held against the architecture of its
// own report instead.
constexpr const char* kNoarch = "    Build Arch: noarch\n";

using testing::Verdict;

// A per-architecture report of a finished task.
struct Rep {
  // The code is text because the service sends it as text. An empty html means the report has no
  // page, and in the "-1" cases the message then stands in the details where the link would be.
  // The defaults let a case leave out the trailing fields.
  std::string arch, code, html, message = "";
  std::vector<std::string> effects = {};
};

// Builds koji's taskinfo text with one "Build Arch:" line per entry, so two entries read as a
// two-architecture build. The check compares these with the reports: two entries and one report
// give the mismatch text. An empty list leaves just the header lines.
std::string Arches(const std::vector<std::string>& arches) {
  std::string out = "Task: 77\nType: build\n";
  for (const auto& a : arches) out += "  Task: 78\n    Build Arch: " + a + "\n";
  return out;
}

// A report page as the service renders it.
std::string Page(const std::string& arch, const std::string& operation = "add: dist-1-build") {
  // The two labels end in different colons, one full-width and one ASCII, and the architecture is
  // padded with blanks, so the passing cases also show that these forms are accepted. The default
  // operation fits the row made by Running: its action "add", then its tag "dist-1" followed by
  // "-build". Change one and the other must follow, or pages stop matching.
  return "<html><body><div class=\"summary\">"
         "<div class=\"horizontal-item\"><span class=\"left\">系统架构：</span><span class=\"right\"> " +
         arch +
         " </span></div>"
         "<div class=\"horizontal-item\"><span class=\"left\">操作类型:</span><span class=\"right\">" +
         operation + "</span></div></div></body></html>";
}

// Wraps the reports in the answer that ends polling. An empty list still gives a "report" array,
// so a finished task without reports can be scripted too.
std::string Finished(const std::vector<Rep>& reps, const std::string& state = "success") {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Rep& r : reps) {
    // The id has to stay a number: the status_wrong_type case shows that a text id makes the whole
    // answer undecodable. An empty effects list is sent as an empty array and leads to no
    // affected-package record.
    list.push_back({{"arch", r.arch},
                    {"compatible_result_code", r.code},
                    {"compatible_result_message", r.message},
                    {"html_report", r.html},
                    {"id", 1},
                    {"effect_lists", r.effects}});
  }
  return nlohmann::ordered_json{{"code", 0}, {"data", {{"state", state}, {"report", list}}}, {"msg", ""}}.dump();
}

// As the last scripted status answer this one repeats without end, which is how the deadline cases
// keep the check polling until its time is up.
const std::string kRunning = R"({"code":0,"data":{"state":"running"},"msg":""})";

// Points the check's settings at the scripted service and koji client and runs it against a real
// stored row. A test scripts service_ and koji_, adds a row with Running, passes its id to Run and
// compares the Verdict read back from the database; files, requests and log text are checked after
// that.
class CompatibilityCheck : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be tested here before the settings and the koji client are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto& hook = services_.settings.hook;
    hook.COMPATIBILITY_IP = service_.Url();
    hook.COMPATIBILITY_REPO_URL = "reports.example:8443";
    hook.COMPATIBILITY_KEY_SECRET = kSecret;
    auto& koji = services_.settings.koji;
    // The three addresses differ in host, scheme or port, so a test that compares a whole URL
    // notices if the check picks the wrong one. Expected are the inner address replaced by
    // KOJI_OUTER_PORT_ADDR in the task page, and that same address in front of the hub path.
    koji.KOJI_INNER_ADDR = "http://koji.inner";
    koji.KOJI_OUTER_PORT_ADDR = "https://koji.example:8443";
    koji.KOJI_OUTER_ADDR = "https://koji.example";
    // The default is a build of two architectures. A test that serves fewer reports without
    // scripting its own taskinfo gets the mismatch text in its details.
    koji_.Answer("taskinfo.out", Arches({"x86_64", "aarch64"}));
    // A 5 ms wait keeps polling quick, while 5 s leaves ordinary runs far from the deadline; the
    // failure suite lowers the deadline to 300 ms to reach it on purpose.
    options_.timing = {.deadline = 5s, .wait = 5ms};
    // The scripted delays of 1000 ms and 1500 ms rely on the 400 ms attempt timeout. One retry
    // means a single 503 is survived, while a 503 that repeats fails the request. Raising the
    // timeout above the delays would turn the slow cases into successes.
    options_.http = {
        .attempt_timeout = 400ms, .max_retries = 1, .wait_min = 5ms, .wait_max = 10ms, .note_on_stderr = false};
  }

  // Adds a row in the running state and returns its id for Run. The type decides where the task
  // page comes from: a stock row brings its own address, while the tag build tests pass an empty
  // one so that it has to be looked up.
  int64_t Running(const std::string& type = "stock", const std::string& koji_addr = kStockPage,
                  const std::string& srpm = kSrpm) {
    HookTaskList row = Row(kXflow, type, srpm, "HookCompatibilityCheck");
    row.Status = kStatusRunning;
    row.KojiAddr = koji_addr;
    row.Tag = "dist-1";
    row.TagAction = "add";
    row.TagKoji = "http://tag.test:8080";
    // A marker that shows whether the check wrote any details: runs ended by the recovery wrapper
    // must leave it in place, while failures the check handles itself replace it.
    row.HookDetails = "untouched";
    return AddRow(row);
  }

  // Runs the check inside its recovery wrapper, as the check table does.
  Verdict Run(int64_t id, const std::function<void()>& just_before = {}) {
    // The parameters are read from the row before the callback runs, so a test can break the
    // database for the check's own queries without breaking this read. An empty callback is
    // skipped.
    const HookParam param = prepareHookParam(Stored(id));
    if (just_before) just_before();
    Record(param, RunCheck("HookCompatibilityCheck", GuardKind::kRecordsFailure, param, services_, [&](CheckContext& ctx) {
      HookCompatibilityCheck(param, ctx, options_);
    }));
    // The verdict comes from the stored row and not from a return value, so it shows what really
    // reached the database, including a column that was left alone.
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }

  // Serves each report's page (matching the build) under its name.
  void ServePages(const std::vector<Rep>& reps) {
    for (const Rep& r : reps) {
      // Replaces the whole list of answers under the name, so a test that wants another page has
      // to set it after this call. A report without a page name gets no entry.
      if (!r.html.empty()) service_.files[r.html] = {{200, Page(r.arch)}};
    }
  }

  // The part after root_ must stay relative: joining an absolute path with fs::path would drop
  // root_ and point at the real file system.
  fs::path ReportDir() const { return root_ / "opt/files/hook/repo/compatibility" / std::to_string(kXflow); }

  // GoogleTest builds a new fixture for each test, so the request record and the poll count start
  // empty there. They carry on across several Run calls within one test, which is why those tests
  // script a single status answer that can repeat.
  testing::CompatService service_;
  testing::FakeKoji koji_;
  // Handed to the check when Run executes, so a change made between two runs of one test takes
  // effect in the second.
  CompatibilityOptions options_;
};

// ---- the outcome of each result code ----

struct CodeCase {
  // Becomes part of the test's name, so it must be unique within the table and hold just letters,
  // digits and underscores.
  const char* name;
  std::vector<Rep> reports;
  std::string taskinfo;                  // the build's architectures
  // One answer per name is enough for both the fetch that stores the page and the one that
  // cross-checks it, since the last scripted answer repeats.
  std::map<std::string, Answer> pages;   // served instead of matching pages
  Verdict want;                          // status is always closed
};

class CompatibilityCodes : public CompatibilityCheck, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CompatibilityCodes, GiveTheirVerdict) {
  const CodeCase& c = GetParam();
  koji_.Answer("taskinfo.out", c.taskinfo);
  ServePages(c.reports);
  // Set after ServePages because it has to replace the matching page of the same name. An entry
  // delayed by 1500 ms outlasts the attempt timeout and its retry, and so acts as a failed
  // download.
  for (const auto& [name, answer] : c.pages) service_.files[name] = {answer};
  service_.status = {{200, Finished(c.reports)}};
  EXPECT_EQ(Run(Running()), c.want);
}

// Comes first in the details, before kNoReport and kLinks. In a two-architecture build a failed
// download leaves its architecture uncovered and brings this text, while a "-1" report without a
// page still counts for its architecture and does not.
const std::string kMismatch = "兼容性检测报告与构建的架构或标签不匹配，需人工审核；";
// Stands in the details of finished runs even when no link follows it, as the cases without
// reports show; several entries are joined by commas in the order of the reports.
const std::string kLinks = "兼容性报告网址为：";
const std::string kNoReport = "兼容性检测没有可用的报告，需人工审核；";
// The name is the one the report was stored under, so a path sent by the service appears here as
// its last element: "x86/r.html/" gives "r.html".
std::string Link(const std::string& arch, const std::string& name) { return arch + "||" + kRepo + name; }

// The worst code decides, whatever the order: 3 with 2 forbids both ways round, and 1 followed by
// 2 gives 未通过. A 1 alone means manual review, and so does a report that could not be stored. A
// "-1" without a page changes neither a 0 nor a 3, but a run left with no usable report is never a
// pass. A mismatch turns a pass into manual review and leaves the verdicts of 2 and 3 as they are,
// adding its text in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibilityCodes,
    ::testing::Values(
        CodeCase{"zero_and_zero_pass",
                 {{"x86_64", "0", "x.html"}, {"aarch64", "0", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"通过", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"two_then_three_forbid",
                 {{"x86_64", "2", "x.html"}, {"aarch64", "3", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"禁止合入", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"three_then_two_forbid",
                 {{"x86_64", "3", "x.html"}, {"aarch64", "2", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"禁止合入", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"one_then_two_fail",
                 {{"x86_64", "1", "x.html"}, {"aarch64", "2", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"未通过", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"one_alone_manual",
                 {{"x86_64", "1", "x.html"}},
                 Arches({"x86_64"}),
                 {},
                 {"需要人工审核", "closed", kLinks + Link("x86_64", "x.html")}},
        CodeCase{"own_four_is_abnormal",
                 {{"x86_64", "4", "x.html"}},
                 Arches({"x86_64"}),
                 {},
                 {"禁止合入", "closed", "兼容性检测报告结果异常" + kLinks + Link("x86_64", "x.html")}},
        CodeCase{"no_html_minus_one_alone_is_no_pass",
                 {{"x86_64", "-1", "", "构建失败: no report"}},
                 Arches({"x86_64"}),
                 {},
                 {"需要人工审核", "closed", kNoReport + kLinks + "x86_64||构建失败: no report"}},
        CodeCase{"empty_html_cannot_be_stored",
                 {{"x86_64", "2", ""}},
                 kNoarch,
                 {},
                 {"需要人工审核", "closed", kNoReport + kLinks}},
        CodeCase{"later_failed_download_keeps_three",
                 {{"x86_64", "3", "x.html"}, {"aarch64", "0", "slow.html"}},
                 kNoarch,
                 {{"slow.html", {200, Page("aarch64"), 1500ms}}},
                 {"禁止合入", "closed", kLinks + Link("x86_64", "x.html")}},
        CodeCase{"three_then_no_page_keeps_three",
                 {{"x86_64", "3", "x.html"}, {"aarch64", "-1", "", "no report"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"禁止合入", "closed", kLinks + Link("x86_64", "x.html") + ",aarch64||no report"}},
        CodeCase{"no_page_then_three_forbids",
                 {{"aarch64", "-1", "", "no report"}, {"x86_64", "3", "x.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"禁止合入", "closed", kLinks + "aarch64||no report," + Link("x86_64", "x.html")}},
        CodeCase{"three_then_unstorable_keeps_three",
                 {{"x86_64", "3", "x.html"}, {"aarch64", "0", ""}},
                 kNoarch,
                 {},
                 {"禁止合入", "closed", kLinks + Link("x86_64", "x.html")}},
        CodeCase{"two_then_failed_download_keeps_two_and_says_the_mismatch",
                 {{"x86_64", "2", "x.html"}, {"aarch64", "0", "gone.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {{"gone.html", {200, Page("aarch64"), 1500ms}}},
                 {"未通过", "closed", kMismatch + kLinks + Link("x86_64", "x.html")}},
        CodeCase{"three_with_the_other_report_missing",
                 {{"x86_64", "3", "x.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"禁止合入", "closed", kMismatch + kLinks + Link("x86_64", "x.html")}},
        CodeCase{"one_then_failed_download_keeps_one",
                 {{"x86_64", "1", "x.html"}, {"aarch64", "0", "slow.html"}},
                 kNoarch,
                 {{"slow.html", {200, Page("aarch64"), 1500ms}}},
                 {"需要人工审核", "closed", kLinks + Link("x86_64", "x.html")}},
        CodeCase{"pass_and_no_page_passes",
                 {{"x86_64", "0", "x.html"}, {"aarch64", "-1", "", "no report"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"通过", "closed", kLinks + Link("x86_64", "x.html") + ",aarch64||no report"}},
        CodeCase{"no_usable_report_of_two",
                 {{"x86_64", "-1", "", "no report"}, {"aarch64", "0", "slow.html"}},
                 kNoarch,
                 {{"slow.html", {200, Page("aarch64"), 1500ms}}},
                 {"需要人工审核", "closed", kNoReport + kLinks + "x86_64||no report"}},
        CodeCase{"noarch_checks_each_report_against_its_own_arch",
                 {{"x86_64", "2", "x.html"}, {"aarch64", "0", "a.html"}},
                 kNoarch,
                 {},
                 {"未通过", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"noarch_page_of_another_arch",
                 {{"x86_64", "0", "x.html"}, {"aarch64", "0", "a.html"}},
                 kNoarch,
                 {{"a.html", {200, Page("x86_64")}}},
                 {"需要人工审核", "closed",
                  kMismatch + kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"page_arch_differs_keeps_forbid_and_says_so",
                 {{"x86_64", "3", "x.html"}, {"aarch64", "0", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {{"a.html", {200, Page("riscv64")}}},
                 {"禁止合入", "closed",
                  kMismatch + kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"page_arch_differs_overrides_manual_review_and_pass",
                 {{"x86_64", "1", "x.html"}, {"aarch64", "0", "a.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {{"a.html", {200, Page("riscv64")}}},
                 {"需要人工审核", "closed",
                  kMismatch + kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}},
        CodeCase{"page_target_differs",
                 {{"x86_64", "0", "x.html"}},
                 Arches({"x86_64"}),
                 {{"x.html", {200, Page("x86_64", "add: other-build")}}},
                 {"需要人工审核", "closed", kMismatch + kLinks + Link("x86_64", "x.html")}},
        CodeCase{"page_without_items_changes_nothing",
                 {{"x86_64", "2", "x.html"}},
                 Arches({"x86_64"}),
                 {{"x.html", {200, "<html><body><p>no summary</p></body></html>"}}},
                 {"未通过", "closed", kLinks + Link("x86_64", "x.html")}},
        CodeCase{"fewer_reports_than_arches",
                 {{"x86_64", "0", "x.html"}},
                 Arches({"x86_64", "aarch64"}),
                 {},
                 {"需要人工审核", "closed", kMismatch + kLinks + Link("x86_64", "x.html")}},
        CodeCase{"no_reports_noarch_is_no_pass", {}, kNoarch, {}, {"需要人工审核", "closed", kNoReport + kLinks}},
        CodeCase{"no_reports_for_two_arches", {}, Arches({"x86_64", "aarch64"}), {},
                 {"需要人工审核", "closed", kMismatch + kNoReport + kLinks}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what each failure writes ----

struct FailureCase {
  const char* name;
  Answer create;
  std::vector<Answer> status;
  // Matters just to the deadline cases; elsewhere an empty initializer gives the default status
  // 200, and no cancel is expected.
  Answer kill;
  std::string details;  // exact, or the start of it when prefix is set
  // For details that end in the JSON library's own wording, of which a test should fix no more
  // than the start. Being last and false by default, it can be left out of the other cases.
  bool prefix = false;
};

class CompatibilityFailures : public CompatibilityCheck, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CompatibilityFailures, WriteFailedWithTheirMessage) {
  const FailureCase& c = GetParam();
  service_.create = c.create;
  service_.status = c.status;
  service_.kill = c.kill;
  // Short enough that a task which never finishes reaches the deadline quickly, yet with a 5 ms
  // wait there is room for many polls before it.
  options_.timing.deadline = 300ms;
  const Verdict got = Run(Running());
  // Result and status are the same for all these failures, so the details column is the one place
  // that tells them apart.
  EXPECT_EQ(got.result, "执行失败");
  EXPECT_EQ(got.status, "failed");
  if (c.prefix) {
    EXPECT_TRUE(got.details.starts_with(c.details)) << got.details;
  } else {
    EXPECT_EQ(got.details, c.details);
  }
}

// Carries neither "code" nor "msg", so the cases using it also show that a text id under "data" is
// enough for the create step.
const Answer kCreated{200, R"({"data":{"id":"T-1"}})"};

// Create failures leave the status list empty because polling must not start. Creation accepts 200
// alone: a 201 with a good body still fails. While polling, 404 means not yet and runs on to the
// deadline, but a repeated 503 ends the check. At the deadline the answer to the cancel request
// picks the message: 200 gives the timeout text, 403 and 502 the failed-cancel text.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibilityFailures,
    ::testing::Values(
        FailureCase{"create_status_500", {500, "{}"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_status_201", {201, R"({"data":{"id":"T-1"}})"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_not_json", {200, "<html>"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_data_null", {200, R"({"data":null})"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_data_text", {200, R"({"data":"T-1"})"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_id_number", {200, R"({"data":{"id":7}})"}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"create_too_slow", {200, R"({"data":{"id":"T-1"}})", 1000ms}, {}, {}, "兼容性报告任务创建失败"},
        FailureCase{"status_too_slow", kCreated, {{200, kRunning, 1000ms}}, {}, "查询兼容性检测报告失败"},
        FailureCase{"status_5xx_after_retries", kCreated, {{503, "busy"}}, {}, "查询兼容性检测报告失败"},
        FailureCase{"status_malformed", kCreated, {{200, R"({"data":{"state":)"}}, {}, "[json.exception.parse_error",
                    true},
        FailureCase{"status_wrong_type", kCreated, {{200, R"({"data":{"state":"success","report":[{"id":"x"}]}})"}},
                    {}, "json: cannot unmarshal string into field data.report.id of type int"},
        FailureCase{"service_reports_fail", kCreated,
                    {{200, kRunning}, {200, R"({"data":{"state":"fail","fail_reason":"koji unreachable"}})"}}, {},
                    "兼容性测试报告生成异常(koji unreachable)"},
        FailureCase{"deadline_cancel_accepted", kCreated, {{200, kRunning}}, {200, "{}"}, "兼容性检测报告超时"},
        FailureCase{"deadline_cancel_refused", kCreated, {{200, kRunning}}, {403, "{}"}, "取消兼容性检测报告任务失败"},
        FailureCase{"deadline_cancel_fails", kCreated, {{200, kRunning}}, {502, "{}"}, "取消兼容性检测报告任务失败"},
        FailureCase{"deadline_with_404_answers", kCreated, {{404, "no such task"}}, {200, "{}"},
                    "兼容性检测报告超时"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompatibilityCheck, ServiceThatIsNotThereFailsTheCreate) {
  testing::SilentPort silent;
  // The details are the same for this address, for the silent port below and for a rejected
  // create, so they do not tell whether the service was reached at all.
  services_.settings.hook.COMPATIBILITY_IP = "http://127.0.0.1:1";
  EXPECT_EQ(Run(Running()), (Verdict{"执行失败", "failed", "兼容性报告任务创建失败"}));
  services_.settings.hook.COMPATIBILITY_IP = silent.Url();
  EXPECT_EQ(Run(Running()), (Verdict{"执行失败", "failed", "兼容性报告任务创建失败"}));
}

// ---- aborts of the report evaluation: the recovery wrapper records them ----

struct AbortCase {
  const char* name;
  std::vector<Rep> reports;
  std::string taskinfo;
  std::map<std::string, std::vector<Answer>> pages;  // by name: the answer for the store, then for the cross-check
  // The reason follows this field, so positional cases have to name the address even when they use
  // the default.
  std::string koji_addr = kStockPage;
  std::string reason;  // part of the logged reason
};

class CompatibilityAborts : public CompatibilityCheck, public ::testing::WithParamInterface<AbortCase> {};

// These runs end inside the check, before it writes a verdict. The wrapper sets result and status
// but leaves the details alone, so the cause can be found in the log and not in the row.
TEST_P(CompatibilityAborts, RecordTheFailureAndKeepTheDetails) {
  const AbortCase& c = GetParam();
  koji_.Answer("taskinfo.out", c.taskinfo);
  ServePages(c.reports);
  for (const auto& [name, answers] : c.pages) service_.files[name] = answers;
  service_.status = {{200, Finished(c.reports)}};
  const int64_t id = Running("stock", c.koji_addr);
  testing::LogCapture log;

  const Verdict got = Run(id);
  EXPECT_EQ(got, (Verdict{"执行失败", "failed", "untouched"}));
  EXPECT_NE(log.text().find("HookCompatibilityCheck panic，reason："), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
  // The reason is logged as text that may come from a failed request, so the access key must not
  // have slipped into it along with a URL.
  EXPECT_EQ(log.text().find(createEncKey(kSecret, std::chrono::system_clock::now())), std::string::npos);
}

// In page_fetch_fails the first answer lets the page be stored and the second, slow one repeats
// for the retry, so the cross-check fails. A summary item without its colon aborts, whereas a page
// with no items at all changes nothing in the code table. The name with a NUL needs its length of
// 8 spelled out, since a string built from a plain literal would stop after "x". With an unusable
// address the architecture count is 0 although koji has an answer scripted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibilityAborts,
    ::testing::Values(
        AbortCase{"arch_line_without_build_arch", {{"x86_64", "0", "x.html"}}, "", {}, kStockPage, "架构信息格式错误"},
        AbortCase{"no_arch_lines_but_reports", {{"x86_64", "0", "x.html"}}, Arches({"x86_64"}), {}, "::not a url",
                  "与软件包架构数量(0)不一致"},
        AbortCase{"operation_without_separator",
                  {{"x86_64", "0", "x.html"}},
                  Arches({"x86_64"}),
                  {{"x.html", {{200, Page("x86_64", "add dist-1-build")}}}},
                  kStockPage,
                  "操作类型格式错误"},
        AbortCase{"page_fetch_fails",
                  {{"x86_64", "0", "x.html"}},
                  Arches({"x86_64"}),
                  {{"x.html", {{200, Page("x86_64")}, {200, Page("x86_64"), 1500ms}}}},
                  kStockPage,
                  "获取兼容性检测报告失败"},
        AbortCase{"report_name_with_nul", {{"x86_64", "0", std::string("x\0y.html", 8)}}, Arches({"x86_64"}),
                  {}, kStockPage, "兼容性检测报告文件名无效"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the road of a successful run ----

TEST_F(CompatibilityCheck, SendsTheRewrittenTaskPageAndStoresThePublishedReports) {
  // Just the x86_64 report lists affected packages, so exactly one record is expected further
  // down.
  const std::vector<Rep> reps = {{"x86_64", "0", "x.html", "", {"b-2.0-1", "c-3.0-1"}}, {"aarch64", "0", "a.html"}};
  ServePages(reps);
  // Three polls make four requests: the first gets 404, the second gets 503 and its retry the
  // running state, the third gets the finished task.
  service_.status = {{404, "not yet"}, {503, "busy"}, {200, kRunning}, {200, Finished(reps)}};
  const int64_t id = Running();
  testing::LogCapture log;
  // Makes the client report the 503 retry on stderr, which gives the test a line in which the key
  // has to appear masked.
  options_.http.note_on_stderr = true;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const Verdict got = Run(id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (Verdict{"通过", "closed", kLinks + Link("x86_64", "x.html") + "," + Link("aarch64", "a.html")}));

  // The task was created with the public task page and the row's tag.
  const auto creates = service_.RequestsTo("/api/v1/task/create");
  // An assertion that ends the test, because the next check indexes the first element.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].body,
            R"({"taskinfo_url":"https://koji.example:8443/koji/taskinfo?taskID=77","compare_pkg":"","arch":"",)"
            R"("clear_pkg":false,"tag_name":"dist-1","tag_action":"add"})");
  // Polled until success; the 503 was retried by the client.
  EXPECT_EQ(service_.RequestsTo("/api/v1/task/T-1").size(), 4u);
  EXPECT_TRUE(service_.RequestsTo("/api/v1/task/kill").empty());

  // Every request carried the day's key, which appears nowhere else.
  const std::string key = createEncKey(kSecret, std::chrono::system_clock::now());
  for (const auto& r : service_.Requests()) EXPECT_EQ(r.key, key) << r.path;
  EXPECT_EQ(err.find(key), std::string::npos) << err;
  EXPECT_NE(err.find("key=xxxxx"), std::string::npos) << err;
  EXPECT_EQ(log.text().find(key), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos);

  // The architectures were read from the public hub, the task id after "--".
  const auto calls = koji_.CallsOf("taskinfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].front(), "--server=https://koji.example:8443/kojihub/");
  // The range stops one short of the end, so it holds the third-last and second-last arguments;
  // the last one is not compared.
  EXPECT_EQ(std::vector<std::string>(calls[0].end() - 3, calls[0].end() - 1),
            (std::vector<std::string>{"--", "77"}));

  // Reports stored for publication, affected packages recorded.
  EXPECT_EQ(testing::ReadFile(ReportDir() / "x.html"), Page("x86_64"));
  EXPECT_EQ(testing::ReadFile(ReportDir() / "a.html"), Page("aarch64"));
  struct stat st {};
  ASSERT_EQ(::stat((ReportDir() / "x.html").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. The stored page
  // must be readable by others to be published.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The aggregate joins all records of the workflow with ";", so a second one, such as an empty
  // list for aarch64, would show up in the text and fail the comparison.
  EXPECT_EQ(db_.Scalar("select string_agg(arch || ' ' || build_package || ' ' || tag || ' ' || tag_action || ' ' || "
                       "effect_list::text, ';') from trel_effectlist where xflow_id = 501"),
            R"(x86_64 a-1.0-1.src.rpm dist-1 add ["b-2.0-1", "c-3.0-1"])");
}

TEST_F(CompatibilityCheck, ReportNamesFromTheServiceStayInsideTheReportDirectory) {
  koji_.Answer("taskinfo.out", kNoarch);
  const std::vector<Rep> reps = {{"x86_64", "0", "../../../../escape.html"}, {"aarch64", "0", "/etc/abs.html"}};
  service_.files["/etc/abs.html"] = {{200, Page("aarch64")}};
  // A link planted under a report's name is replaced, never followed.
  fs::create_directories(ReportDir());
  fs::create_symlink(root_ / "outside.html", ReportDir() / "abs.html");
  service_.status = {{200, Finished(reps)}};
  const Verdict got = Run(Running());
  EXPECT_EQ(got.status, "closed");
  EXPECT_TRUE(fs::exists(ReportDir() / "escape.html"));
  // The link's target does not exist beforehand, so its appearance would prove a write through the
  // link.
  EXPECT_FALSE(fs::exists(root_ / "outside.html"));
  // Four steps up from the report directory "opt/files/hook/repo/compatibility/501" lead to
  // "opt/files", which is where the name would land if it were joined as sent. The next check
  // covers one level below that.
  EXPECT_FALSE(fs::exists(root_ / "opt/files/escape.html"));
  EXPECT_FALSE(fs::exists(root_ / "opt/files/hook/escape.html"));
  // The planted link cannot be written through: that report counts as not stored.
  EXPECT_EQ(got.result, "需要人工审核");
  EXPECT_EQ(got.details, kLinks + Link("x86_64", "escape.html"));
}

// A report name that ends in "/" is stored under its last element; one that
// names no file of its own (".", "..", "/") is fetched (and the fetch stays in
// the service's files path) but cannot be stored: code "1", no usable report,
// no abort, nothing written outside the report directory.
TEST_F(CompatibilityCheck, ReportNamesEndingInSlashOrDotsAreStoredOrCountedNotAborted) {
  // The page is scripted under the name as sent and under its last element, so the outcome does
  // not depend on which of the two a fetch asks for.
  service_.files["x86/r.html/"] = {{200, Page("x86_64")}};
  service_.files["r.html"] = {{200, Page("x86_64")}};
  koji_.Answer("taskinfo.out", Arches({"x86_64"}));
  service_.status = {{200, Finished({{"x86_64", "0", "x86/r.html/"}})}};
  testing::LogCapture log;
  EXPECT_EQ(Run(Running()), (Verdict{"通过", "closed", kLinks + Link("x86_64", "r.html")}));
  EXPECT_EQ(testing::ReadFile(ReportDir() / "r.html"), Page("x86_64"));

  for (const std::string name : {".", "..", "/", "a/..", "x86/."}) {
    SCOPED_TRACE(name);
    service_.files[name] = {{200, Page("x86_64")}};
    // With noarch, a report that cannot be stored leaves no architecture uncovered, so the details
    // hold the no-report text without the mismatch text.
    koji_.Answer("taskinfo.out", kNoarch);
    service_.status = {{200, Finished({{"x86_64", "0", name}})}};
    EXPECT_EQ(Run(Running()), (Verdict{"需要人工审核", "closed", kNoReport + kLinks}));
  }
  EXPECT_EQ(log.text().find("panic"), std::string::npos) << log.text();
  // GET requests below the task path are status polls; what remains are page fetches, and a name
  // such as ".." must not have moved one of them out of the files path.
  for (const auto& r : service_.RequestsTo("/api/v1/")) {
    if (r.method == "GET" && r.path.rfind("/api/v1/task/", 0) != 0) {
      EXPECT_EQ(r.path.rfind("/api/v1/files/", 0), 0u) << r.path;
    }
  }
  // The name ".." is fetched once for storing; as that fails, no second fetch for the cross-check
  // follows. The name "a/.." has a different path and does not match this prefix.
  EXPECT_EQ(service_.RequestsTo("/api/v1/files/..").size(), 1u);
  // Together with the listing of the parent directory below, this shows that five unusable names
  // left nothing behind: one stored page here, and one workflow directory there.
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(ReportDir())) stored.push_back(e.path().filename());
  EXPECT_EQ(stored, std::vector<std::string>{"r.html"});
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(ReportDir().parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{std::to_string(kXflow)});
}

// Answers nested 100,000 deep, on a worker's stack: each ends the check with
// the failure an undecodable answer gets, and the process lives on.
TEST_F(CompatibilityCheck, DeepAnswersEndTheCheckOnAWorkersStack) {
  // The brackets are balanced, so the text is valid JSON and what gets refused is its depth, not
  // its syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_status = R"({"code":0,"data":{"state":"success","tag":)" + deep + "}}";
  const struct {
    const char* label;
    Answer create;
    std::vector<Answer> status;
    // The two details differ because a create answer that cannot be decoded is folded into the
    // fixed create message, while a status answer passes on the decoder's own.
    Verdict want;
  } cases[] = {
      {"create", {200, R"({"data":{"id":"T-1","x":)" + deep + "}}"}, {}, {"执行失败", "failed", "兼容性报告任务创建失败"}},
      {"status", {200, R"({"data":{"id":"T-1"}})"}, {{200, deep_status}},
       {"执行失败", "failed", "json: the document nests deeper than 100 levels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service_.create = c.create;
    service_.status = c.status;
    const int64_t id = Running();
    Verdict got;
    // Run on the smaller stack because recursion that overflows there might still fit on the
    // test's own thread. The verdict is passed out by reference and compared afterwards.
    testing::RunOnWorkerStack([&] { got = Run(id); });
    EXPECT_EQ(got, c.want);
  }
}

// The report page is judged by the tree the HTML parser really builds: a
// page whose table leaves its end tags out passes; "<div></x>" repeated
// 30,000 times (the unknown end tag closes nothing) stops at the depth limit
// at once and ends the run, on a worker's stack.
TEST_F(CompatibilityCheck, ReportPagesAreJudgedByTheirRealNesting) {
  // Counting start tags without end tags would give 6301 open elements here: one table, 2100 rows
  // and 4200 cells. The parser closes each row and cell when the next one starts, so the real tree
  // is a few levels deep and far below the limit of 512.
  std::string rows = "<table>";
  for (int i = 0; i < 2100; ++i) rows += "<tr><td>pkg" + std::to_string(i) + "<td>ok";
  std::string implied = Page("x86_64");
  // Inserts right after the "<body>" tag, whose length is the 6; nothing is replaced. The summary
  // stays behind the table, so it still has to be found for the page to match.
  implied.replace(implied.find("<body>") + 6, 0, rows + "</table>");
  std::string div_x;
  for (int i = 0; i < 30000; ++i) div_x += "<div></x>";
  koji_.Answer("taskinfo.out", Arches({"x86_64"}));
  service_.status = {{200, Finished({{"x86_64", "0", "x.html"}})}};

  service_.files["x.html"] = {{200, implied}};
  EXPECT_EQ(Run(Running()), (Verdict{"通过", "closed", kLinks + Link("x86_64", "x.html")}));

  service_.files["x.html"] = {{200, div_x + Page("x86_64")}};
  testing::LogCapture log;
  Verdict got;
  testing::RunOnWorkerStack([&] { got = Run(Running()); });
  // Unlike a status answer nested too deep, this ends in the recovery wrapper: the details stay
  // untouched and the cause goes to the log.
  EXPECT_EQ(got, (Verdict{"执行失败", "failed", "untouched"}));
  EXPECT_NE(log.text().find("解析兼容性检测报告失败: report page: the page nests elements deeper than 512"),
            std::string::npos)
      << log.text();
}

TEST_F(CompatibilityCheck, LargeReportPageIsStoredWholeAndRead) {
  std::string big = "<html><body>";
  while (big.size() < 6u << 20) big += "<tr><td class=\"func\">symbol_with_a_long_name</td><td>removed</td></tr>\n";
  // The summary comes after about 6 MiB of rows and names aarch64 for an x86_64 build. The
  // mismatch expected below can therefore only come from reading the page to its end.
  big += "<div class=\"horizontal-item\"><span class=\"left\">系统架构</span><span class=\"right\">aarch64</span></div>";
  big += "</body></html>";
  koji_.Answer("taskinfo.out", Arches({"x86_64"}));
  service_.files["big.html"] = {{200, big}};
  service_.status = {{200, Finished({{"x86_64", "0", "big.html"}})}};
  // The fixture's 400 ms could be too short to move a page of this size, and a timeout would look
  // like a failed download.
  options_.http.attempt_timeout = 10s;
  EXPECT_EQ(Run(Running()), (Verdict{"需要人工审核", "closed", kMismatch + kLinks + Link("x86_64", "big.html")}));
  EXPECT_EQ(fs::file_size(ReportDir() / "big.html"), big.size());

  // A page beyond the run's cap for downloads is a failed download, not a
  // worker out of memory or disk; with no other report there is nothing to
  // pass the build on.
  koji_.Answer("taskinfo.out", kNoarch);
  // 1 MiB, well below the page of about 6 MiB that the first run accepted.
  options_.http.max_file_body_bytes = 1 << 20;
  // Removes the copy of the first run, so that the last check shows the second run left no file
  // behind, not even a partial one.
  fs::remove(ReportDir() / "big.html");
  EXPECT_EQ(Run(Running()), (Verdict{"需要人工审核", "closed", kNoReport + kLinks}));
  EXPECT_FALSE(fs::exists(ReportDir() / "big.html"));
}

TEST_F(CompatibilityCheck, SkipListedPackageIsLeftForManualReviewWithoutARequest) {
  // The list holds bare package names: "a" matches a-1.0-1.src.rpm without its version and
  // release, and it is found although it is not the first entry.
  services_.compatibility_jump = {"other", "a"};
  testing::LogCapture log;
  EXPECT_EQ(Run(Running()),
            (Verdict{"需要人工审核", "closed", "该软件包兼容性检测报告生成耗时较长，请联系Vasqui手动处理"}));
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_NE(log.text().find("跳过兼容性检测: a-1.0-1.src.rpm, 流程Id为：501"), std::string::npos);
}

TEST_F(CompatibilityCheck, OtherWorkflowTypesSendTheirOwnAddressEvenWhenEmpty) {
  koji_.Answer("taskinfo.out", kNoarch);
  service_.status = {{200, Finished({})}};
  // An empty address is neither looked up nor refused for this type: the task is created with an
  // empty page URL, and koji is not asked for a build.
  EXPECT_EQ(Run(Running("binary", "")), (Verdict{"需要人工审核", "closed", kNoReport + kLinks}));
  const auto creates = service_.RequestsTo("/api/v1/task/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(creates[0].body)["taskinfo_url"], "");
  EXPECT_TRUE(koji_.CallsOf("buildinfo").empty());
}

TEST_F(CompatibilityCheck, TagBuildUsesTheStockRowsAddress) {
  // The checked row has an empty address, so the URL in the create request can only come from
  // these stock rows. It does not start with the inner koji address and is therefore expected
  // unchanged.
  for (int i = 0; i < 2; ++i) {
    HookTaskList stock = Row(kXflow, "stock", kSrpm, "HookCompatibilityCheck");
    stock.KojiAddr = "http://tag.test:8080/koji/taskinfo?taskID=31";
    AddRow(stock);
  }
  koji_.Answer("taskinfo.out", Arches({"x86_64"}));
  const std::vector<Rep> reps = {{"x86_64", "0", "x.html"}};
  ServePages(reps);
  service_.status = {{200, Finished(reps)}};
  EXPECT_EQ(Run(Running("tagbuild", "")).result, "通过");
  EXPECT_EQ(nlohmann::json::parse(service_.RequestsTo("/api/v1/task/create").at(0).body)["taskinfo_url"],
            "http://tag.test:8080/koji/taskinfo?taskID=31");
  EXPECT_TRUE(koji_.CallsOf("buildinfo").empty());
}

TEST_F(CompatibilityCheck, TagBuildLookupFailureEndsTheCheckWithoutARequest) {
  // No stock row exists here, so the build is looked up in the koji named by the row's tag. A
  // build that is not complete ends the check; a complete one gets past that, but the second
  // answer yields no task id. Both end before the service is contacted.
  koji_.Answer("buildinfo.out", "State: BUILDING\n");
  EXPECT_EQ(Run(Running("untag", "")),
            (Verdict{"执行失败", "failed", "a-1.0-1.src.rpm 在 http://tag.test:8080 中未入库，不进行兼容性检测"}));
  koji_.Answer("buildinfo.out", "State: COMPLETE\nTask: 4711\n");
  EXPECT_EQ(Run(Running("tmphook", "")), (Verdict{"执行失败", "failed", "获取taskId失败"}));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(CompatibilityCheck, StockAddressReadFailureEndsTheCheckWithItsError) {
  for (int i = 0; i < 2; ++i) AddRow(Row(kXflow, "stock", kSrpm, "HookCompatibilityCheck"));
  // Added before the column is renamed, since inserting the row needs it. The columns Run reads
  // back afterwards are other ones, so the verdict can still be fetched.
  const int64_t id = Running("tagbuild", "");
  // The second read of the lookup names a column that is gone.
  const Verdict got =
      Run(id, [&] { db_.Exec("alter table trel_hook_task_list rename column koji_addr to koji_addr_gone"); });
  EXPECT_EQ(got.result, "执行失败");
  EXPECT_EQ(got.status, "failed");
  // The wording comes from the database, so just the name of the column is looked for.
  EXPECT_NE(got.details.find("koji_addr"), std::string::npos) << got.details;
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(CompatibilityCheck, SuccessSeenAtTheFirstPollIsTakenOneWaitLater) {
  koji_.Answer("taskinfo.out", kNoarch);
  const std::vector<Rep> reps = {{"x86_64", "0", "x.html"}};
  ServePages(reps);
  service_.status = {{200, Finished(reps)}};
  // Raised from 5 ms so that the wait stands out clearly from the time the rest of the run takes.
  options_.timing.wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(Running()).result, "通过");
  // The single status answer already reports success, so at least one full wait must have passed
  // before the result was used. The request count below shows that no second poll follows that
  // wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(service_.RequestsTo("/api/v1/task/T-1").size(), 1u);
}

}  // namespace
}  // namespace trel
