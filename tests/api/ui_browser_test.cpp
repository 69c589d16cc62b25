// The web page in a real browser: Debian's headless Chromium, driven through
// chromedriver, against the service's own binary on a fresh database.
//
// A workflow of two packages goes through the real service: its rows are
// written as the workflow system writes them, prepared (binary type: claimed
// and made ready) and checked. One package carries a hostile name, and its
// virus scan (a stand-in scanner) waits for the test's word, so the page can
// be watched turning the row from running to its verdict. Rows of an earlier
// workflow (written directly, as history) carry details with addresses and
// markup.
//
// The test checks the overview's figures against /metrics, the workflow
// view's live update without a reload, that hostile names and details show
// as text and that no injected script ran, and saves both views as PNG
// (TREL_UI_SCREENSHOTS, default ./ui-screenshots; the README's pictures come
// from here).
//
// Without chromium and chromedriver (scripts/deps.sh installs them) the test
// is skipped, except in CI (CI set), where it fails.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/wait_for.h"
#include "support/webdriver.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Browser;
using testing::ServiceProcess;
using testing::TestDatabase;
using testing::WaitUntil;

constexpr int64_t kWorkflow = 2133185594963005440;  // an upload-sized id, past a browser's exact integers
constexpr int64_t kEarlierWorkflow = 2133185594960001024;
const std::string kHostile = "<img src=x onerror=alert(1)>-1.0-1.src.rpm";
const std::string kSample = "trel-sample-1.0-1.src.rpm";

// The value of one sample line of /metrics (`name{labels} value`), or -1.
double MetricValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

class UiBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    std::string why;
    browser_ = Browser::Start(why, {1400, 900});
    if (!browser_) {
      if (std::getenv("CI")) FAIL() << "the browser must run in CI: " << why;
      GTEST_SKIP() << why;
    }
    WriteScanner();
    AddHistory();
    AddWorkflow();
    StartService();
  }

  // The virus scanner's stand-in: the hostile package's scan waits for the
  // gate file (bounded), the sample's finds a threat, others find nothing.
  void WriteScanner() {
    const fs::path qax = dir_.path() / "opt/files/hook/qaxsafe";
    fs::create_directories(qax);
    Script(qax / "qaxsafed", "#!/bin/sh\nexit 0\n");
    Script(qax / "qaxScanTools", R"(#!/bin/bash
case "$1" in
  *onerror*) for _ in $(seq 1 3000); do [ -e "$TREL_TEST_GATE" ] && break; sleep 0.1; done ;;
esac
echo "all json:"
case "$1" in
  *trel-sample*) echo '{"type":1,"info":{"starttime":0,"endtime":0,"timeused":2,"scanned":48,"found":1,"fixed":0}}' ;;
  *) echo '{"type":0,"info":{"starttime":0,"endtime":0,"timeused":1,"scanned":12,"found":0,"fixed":0}}' ;;
esac
)");
  }

  static void Script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // An earlier workflow's finished rows, three hours old.
  void AddHistory() {
    const std::string details =
        "兼容性检查未通过: 3 个接口不兼容\n"
        "libfoo.so.1: symbol foo_open removed\n"
        "libfoo.so.1: symbol foo_read changed its size\n"
        "<script>alert(4)</script> javascript:alert(5)\n"
        "报告: https://reports.example.org/compat/2133185594960001024/index.html.";
    const struct {
      const char* package;
      const char* hook;
      const char* status;
      const char* result;
      std::string details;
    } kRows[] = {
        {"libfoo-2.1-3.src.rpm", "HookCompatibilityCheck", "failed", "未通过", details},
        {"libfoo-2.1-3.src.rpm", "HookLicenseCheck", "canceled", "超时", "执行超时，请联系管理员处理"},
        {"libfoo-2.1-3.src.rpm", "HookRpmlintCheck", "failed", "执行失败", "rpmlint 执行失败: exit status 66"},
        {"libfoo-2.1-3.src.rpm", "HookSpecFileCheck", "closed", "通过", ""},
        {"libfoo-2.1-3.src.rpm", "HookBCTCheck", "closed", "通过", ""},
    };
    for (const auto& r : kRows) {
      db_.Exec(fmt::format(
          "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, hook_details, "
          "srpm_name, create_time, update_time) values ('h', '{}', 'stock', {}, '{}', '{}', $d${}$d$, '{}', "
          "NOW() - INTERVAL '3 hours 20 minutes', NOW() - INTERVAL '3 hours')",
          r.status, kEarlierWorkflow, r.hook, r.result, r.details, r.package));
    }
  }

  // The workflow as the workflow system writes it: open rows of a binary
  // workflow, and the packages' unpacked trees.
  void AddWorkflow() {
    db_.Exec(fmt::format("insert into trel_xflow (id, type, user_id) values ({}, 'binary', 1)", kWorkflow));
    const struct {
      const std::string& package;
      const char* hook;
    } kRows[] = {
        {kHostile, "HookQAXCodeScanCheck"}, {kHostile, "HookBCTCheck"},   {kHostile, "HookPackageBlackCheck"},
        {kSample, "HookQAXCodeScanCheck"},  {kSample, "HookBCTCheck"},    {kSample, "HookSpecSudoCheck"},
    };
    for (const auto& r : kRows) {
      db_.Exec(fmt::format(
          "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name, create_time, "
          "update_time) values ('w', 'open', 'binary', {}, '{}', $n${}$n$, NOW(), NOW())",
          kWorkflow, r.hook, r.package));
    }
    for (const std::string& stem : {kHostile.substr(0, kHostile.size() - 8), kSample.substr(0, kSample.size() - 8)}) {
      const std::string source = stem.substr(0, stem.rfind('-'));
      fs::create_directories(dir_.path() / fmt::format("opt/files/trel/hook/{}/{}/BUILD/{}", kWorkflow, stem, source));
    }
  }

  void StartService() {
    port_ = testing::FreePort();
    const std::string ini = fmt::format(
        "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\n"
        "[log]\nLOG_LEVEL = info\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n",
        port_, db_.name(), db_.host(), db_.port(), db_.user());
    const std::string yaml =
        "trel_hook:\n  corn_job:\n"
        "    - job_name: HookUnzipTask\n      job_time: 1s\n"
        "    - job_name: HookDeliverTask\n      job_time: 1s\n";
    service_ = std::make_unique<ServiceProcess>(TREL_BINARY_PATH, dir_.path(), "ui", ini, yaml,
                                                std::vector<std::string>{"TREL_TEST_GATE=" + Gate().string()});
    service_->Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto res = httplib::Client("127.0.0.1", port_).Get("/healthz");
          return res && res->status == 200;
        },
        deadline_, 100ms))
        << service_->State() << "\n" << service_->Output().substr(0, 4000);
  }

  fs::path Gate() const { return dir_.path() / "gate"; }
  std::string Url(const std::string& hash = "") const { return fmt::format("http://127.0.0.1:{}/ui/{}", port_, hash); }

  std::string Metrics() {
    auto res = httplib::Client("127.0.0.1", port_).Get("/metrics");
    return res ? res->body : "";
  }

  Json Run(const std::string& script, const Json& args = Json::array()) { return browser_->Run(script, args); }

  bool WaitForPage(const std::string& script, const Json& args = Json::array()) {
    return WaitUntil([&] { return Run(script, args) == true; }, deadline_, 100ms);
  }

  // The overview's figures, as the page shows them, equal those of /metrics
  // read just before (the page refreshes every few seconds, so the two are
  // compared until they meet).
  ::testing::AssertionResult OverviewAgreesWithMetrics() {
    std::string last;
    const bool agreed = WaitUntil(
        [&] {
          const std::string metrics = Metrics();
          const Json page = Run(
              "const f = (n) => { const e = document.querySelector('[data-figure=\"' + n + '\"]');"
              " return e ? Number(e.textContent) : null; };"
              "return {q1: f('queue-1'), q2: f('queue-2'), b1: f('busy-1'), b2: f('busy-2'), held: f('held-back'),"
              " pool: f('db-in-use') + f('db-idle'), waiting: f('db-waiting')};");
          const Json expected = {
              {"q1", MetricValue(metrics, "trel_hook_queue_length{step=\"1\"}")},
              {"q2", MetricValue(metrics, "trel_hook_queue_length{step=\"2\"}")},
              {"b1", MetricValue(metrics, "trel_hook_busy_workers{step=\"1\"}")},
              {"b2", MetricValue(metrics, "trel_hook_busy_workers{step=\"2\"}")},
              {"held", MetricValue(metrics, "trel_hook_rows_held_back")},
              {"pool", MetricValue(metrics, "trel_hook_db_connections{state=\"in_use\"}") +
                           MetricValue(metrics, "trel_hook_db_connections{state=\"idle\"}")},
              {"waiting", MetricValue(metrics, "trel_hook_db_waiting")}};
          last = "page " + page.dump() + " metrics " + expected.dump();
          for (const auto& [key, value] : expected.items()) {
            if (!page[key].is_number() || page[key].get<double>() != value.get<double>()) return false;
          }
          return true;
        },
        deadline_, 500ms);
    if (agreed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last;
  }

  // Nothing that a hostile value could have injected is in the page: no
  // alert, no image, no script but the page's own.
  void ExpectNothingInjected(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(browser_->AlertText(), std::nullopt);
    EXPECT_EQ(Run("return document.querySelectorAll('img, iframe, object, embed').length;"), 0);
    EXPECT_EQ(Run("return Array.from(document.scripts).map((s) => new URL(s.src).pathname);"),
              Json::array({"/ui/app.js"}));
    EXPECT_EQ(Run("return window.injected === undefined;"), true);
  }

  void SaveScreenshot(const std::string& name) {
    const char* dir = std::getenv("TREL_UI_SCREENSHOTS");
    const fs::path out = fs::path(dir && *dir ? dir : "ui-screenshots") / name;
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << browser_->Screenshot();
    EXPECT_GT(fs::file_size(out), 10000u) << out;
    std::printf("screenshot: %s\n", fs::absolute(out).c_str());
  }

  // Every wait of the test ends by one deadline, well within CTest's limit.
  const std::chrono::steady_clock::time_point deadline_ = testing::DeadlineIn(90s, 240s);
  TestDatabase db_;
  testing::TempDir dir_{"ui"};
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
};

// A JavaScript expression: the text of the element `selector` matches, or null.
std::string TextAt(const std::string& selector) {
  return "((document.querySelector(" + Json(selector).dump() + ") || {}).textContent ?? null)";
}

std::string CellOf(int64_t row, const std::string& column) {
  return TextAt(fmt::format("tr[data-row-id=\"{}\"] [data-col=\"{}\"]", row, column));
}

std::string CountOf(const std::string& check, const std::string& count) {
  return TextAt(fmt::format("tr[data-check=\"{}\"] [data-count=\"{}\"]", check, count));
}

TEST_F(UiBrowser, OverviewAndWorkflowFollowTheServiceAndShowHostileNamesAsText) {
  const int64_t gated = std::stoll(db_.Scalar(fmt::format(
      "select id from trel_hook_task_list where xflow_id = {} and hook_id = 'HookQAXCodeScanCheck' and "
      "srpm_name = $n${}$n$", kWorkflow, kHostile)));

  // The overview: figures as /metrics has them, while the gated scan runs.
  browser_->Go(Url());
  ASSERT_TRUE(WaitForPage("return document.querySelector('[data-figure=\"queue-2\"]') !== null;"))
      << browser_->DriverLog();
  ASSERT_TRUE(WaitUntil([&] { return db_.Scalar(fmt::format("select status from trel_hook_task_list where id = {}",
                                                            gated)) == "running"; },
                        deadline_, 100ms))
      << service_->Output().substr(0, 4000);
  EXPECT_TRUE(OverviewAgreesWithMetrics());
  EXPECT_EQ(Run("return document.querySelector('[data-figure=\"health\"]').textContent;"), "ok");

  // The workflow through the search box; the page is marked, so that a
  // reload would show.
  Run("window.sameDocument = true;"
      "document.getElementById('search-id').value = arguments[0];"
      "document.querySelector('#search button').click();",
      Json::array({std::to_string(kWorkflow)}));
  ASSERT_TRUE(WaitForPage("return " + CellOf(gated, "status") + " === 'running';"))
      << Run("return document.getElementById('view').textContent;").dump();
  EXPECT_EQ(Run("return location.hash;"), "#/workflow/" + std::to_string(kWorkflow));
  EXPECT_EQ(Run("return document.querySelector('[data-state]').dataset.state;"), "open");

  // The hostile package's name is the text of its heading, nothing more.
  EXPECT_EQ(Run("return Array.from(document.querySelectorAll('.package-name')).map((h) => h.textContent);"),
            Json::array({kHostile, kSample}));
  EXPECT_EQ(Run("return document.querySelector('.package-name').children.length;"), 0);
  ExpectNothingInjected("workflow view, scan running");

  // The scan finishes: the row turns to its verdict in the same document.
  std::ofstream(Gate()) << "go\n";
  ASSERT_TRUE(WaitForPage("return " + CellOf(gated, "verdict") + " === '通过';"))
      << Run("return document.getElementById('view').textContent;").dump();
  EXPECT_EQ(Run("return " + CellOf(gated, "status") + ";"), "closed");
  ASSERT_TRUE(WaitForPage("return (document.querySelector('[data-state]') || {dataset: {}}).dataset.state === "
                          "'finished';"))
      << db_.Scalar(fmt::format("select string_agg(hook_id || ' ' || status || ' ' || coalesce(hook_result, ''), "
                                "', ') from trel_hook_task_list where xflow_id = {}", kWorkflow));
  EXPECT_EQ(Run("return window.sameDocument === true;"), true);
  // Every row of the workflow has what the service wrote.
  EXPECT_EQ(Run("return document.querySelectorAll('table.rows tbody tr').length;"), 6);
  ExpectNothingInjected("workflow view, finished");
  SaveScreenshot("ui-workflow.png");

  // Back on the overview: the figures again, and the check's verdicts of the
  // last hour as the service counted them.
  Run("location.hash = '#/';");
  ASSERT_TRUE(WaitForPage("return document.querySelector('[data-figure=\"queue-2\"]') !== null;"));
  EXPECT_TRUE(OverviewAgreesWithMetrics());
  const std::string metrics = Metrics();
  EXPECT_TRUE(WaitForPage("return " + CountOf("HookQAXCodeScanCheck", "hour-passed") + " === '1';"));
  EXPECT_EQ(MetricValue(metrics, "trel_hook_check_verdicts_total{check=\"HookQAXCodeScanCheck\",result=\"通过\"}"), 1);
  EXPECT_EQ(Run("return " + CountOf("HookQAXCodeScanCheck", "hour-not_passed") + ";"), "1");
  EXPECT_EQ(MetricValue(metrics, "trel_hook_check_verdicts_total{check=\"HookQAXCodeScanCheck\",result=\"未通过\"}"),
            1);
  // The earlier workflow's rows count in the last day only.
  EXPECT_EQ(Run("return " + CountOf("HookLicenseCheck", "day-timed_out") + ";"), "1");
  // Its rows that did not pass are listed as text, each linking to its workflow.
  EXPECT_EQ(Run("return Array.from(document.querySelectorAll('table.failures td.details-head'))"
                ".some((td) => td.textContent.includes('<script>alert(4)</script>'));"),
            true);
  EXPECT_EQ(Run("return Array.from(document.querySelectorAll('table.failures a')).every((a) => "
                "a.getAttribute('href').startsWith('#/workflow/'));"),
            true);
  EXPECT_EQ(Run("return document.querySelector('table.failures a[href=\"#/workflow/" +
                std::to_string(kEarlierWorkflow) + "\"]') !== null;"),
            true);
  ExpectNothingInjected("overview");
  SaveScreenshot("ui-overview.png");

  // The earlier workflow: long details folded, pre-formatted, and only the
  // http(s) address a link.
  browser_->Go(Url("#/workflow/" + std::to_string(kEarlierWorkflow)));
  ASSERT_TRUE(WaitForPage("return document.querySelector('details') !== null;"));
  Run("document.querySelector('details').open = true;");
  EXPECT_EQ(Run("return Array.from(document.querySelectorAll('main a')).map((a) => a.href);"),
            Json::array({"https://reports.example.org/compat/2133185594960001024/index.html"}));
  EXPECT_EQ(Run("return document.querySelector('details pre').textContent.includes('<script>alert(4)</script>');"),
            true);
  EXPECT_EQ(Run("return document.querySelector('[data-state]').dataset.state;"), "finished");
  ExpectNothingInjected("earlier workflow");

  // A hostile address typed or linked: the id is text, the service's refusal
  // is shown as text.
  const std::string hostile_id = "<img src=x onerror=alert(6)>";
  Run("location.hash = '#/workflow/' + encodeURIComponent(arguments[0]);", Json::array({hostile_id}));
  ASSERT_TRUE(WaitForPage("return !document.getElementById('problem').hidden;"));
  EXPECT_EQ(Run("return document.querySelector('main h1 .mono').textContent;"), hostile_id);
  EXPECT_NE(Run("return document.getElementById('problem').textContent;").get<std::string>().find(
                "查询任务：" + hostile_id + " 失败"),
            std::string::npos);
  ExpectNothingInjected("hostile workflow id");
}

}  // namespace
}  // namespace trel
