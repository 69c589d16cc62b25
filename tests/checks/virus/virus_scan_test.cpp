// HookQAXCodeScanCheck: the QAX path with the tool's stand-in, the ClamAV
// path of commercial selections with the real clamscan and a signature
// database of our own, the scan logs, and the readers of both reports.

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/check_context.h"
#include "checks/virus/clam_scan.h"
#include "checks/virus/qax_check.h"
#include "checks/virus/qax_report.h"
#include "checks/virus/qax_scan_log.h"
#include "pipeline/check_guard.h"
#include "../scanner_tools.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/verdict.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's local time zone, fixed for the test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// ---- the readers ----

TEST(ScanFileTest, TakesTheLineAfterTheFirstMarker) {
  const struct {
    const char* label;
    std::string report;
    std::string json;
  } cases[] = {
      {"marker_then_json", "scanning\nall json:\n{\"type\":1}\ntrailer\n", "{\"type\":1}"},
      {"marker_inside_a_line", "x all json: y\n{\"a\":1}\n", "{\"a\":1}"},
      {"first_marker_wins", "all json:\nall json:\n{}\n", "all json:"},
      {"crlf", "all json:\r\n{\"b\":2}\r\n", "{\"b\":2}"},
      {"last_line_without_newline", "all json:\n{\"c\":3}", "{\"c\":3}"},
      {"marker_on_the_last_line", "scanning\nall json:\n", ""},
      {"no_marker", "scanning\n{\"type\":1}\n", ""},
      {"empty_line_after_marker", "all json:\n\n{\"type\":1}\n", ""},
      {"overlong_line_ends_the_reading", std::string(70000, 'x') + "\nall json:\n{}\n", ""},
      {"longest_line_still_read", "all json:\n" + std::string(65535, 'y') + "\n", std::string(65535, 'y')},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.report);
    EXPECT_EQ(scanFile(in), c.json) << c.label;
  }
}

TEST(DecodeQAXJsonTest, WholeNumbersUnderExactKeys) {
  const auto full = DecodeQAXJson(
      R"({"type":1,"info":{"starttime":1700000000,"endtime":1700000065,"timeused":65,"scanned":120,"found":3,"fixed":1},"x":"y"})");
  ASSERT_TRUE(full) << full.error().what();
  EXPECT_EQ(full->Type, 1);
  EXPECT_EQ(full->info.Starttime, 1700000000);
  EXPECT_EQ(full->info.Endtime, 1700000065);
  EXPECT_EQ(full->info.TimeUsed, 65);
  EXPECT_EQ(full->info.Scanned, 120);
  EXPECT_EQ(full->info.Found, 3);
  EXPECT_EQ(full->info.Fixed, 1);

  // Missing keys, nulls and keys in another case read as 0.
  const auto sparse = DecodeQAXJson(R"({"Type":5,"info":{"found":null,"fixed":-2}})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Type, 0);
  EXPECT_EQ(sparse->info.Found, 0);
  EXPECT_EQ(sparse->info.Fixed, -2);
  EXPECT_TRUE(DecodeQAXJson("null"));
  EXPECT_TRUE(DecodeQAXJson(R"({"type":9223372036854775807})"));

  for (const char* bad : {R"({"type":1.5})", R"({"type":"1"})", R"({"info":{"found":2.0}})", R"({"info":3})",
                          R"([1,2])", R"({"type":1} trailing)", R"({"type":9223372036854775808})", R"({"type":true})",
                          "not json", ""}) {
    EXPECT_FALSE(DecodeQAXJson(bad)) << bad;
  }
}

TEST(ParseResultTest, LocalTimesAndTheCounts) {
  ScopedTimeZone zone("Asia/Shanghai");
  Info info{.Starttime = 0, .Endtime = 1700000065, .TimeUsed = 65, .Scanned = 120, .Found = 3, .Fixed = 1};
  EXPECT_EQ(parseResult(1, info),
            "病毒扫描任务开始时间：1970-01-01 08:00:00,结束时间：2023-11-15 06:14:25,耗时65秒，扫描文件数量：120，"
            "共扫描到3个安全问题，共修复1个安全问题");
}

TEST(ClamSummaryTest, SecondsAreTheLeadingNumberRoundedDown) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {{"0.008 sec (0 m 0 s)", 0}, {"75.91 sec (1 m 15 s)", 75}, {"12 sec", 12}, {"  3.5 sec", 3},
               {"sec 5", 0},           {"", 0},                        {".5 sec", 0},  {"99999999999999999999 sec", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(ClamSeconds(c.text), c.seconds) << c.text;
}

TEST(ClamSummaryTest, ReadsTheSummaryLines) {
  std::istringstream report(
      "/opt/files/trel/hook/1/Time-1.rpm: OK\n"
      "\n----------- SCAN SUMMARY -----------\n"
      "Known viruses: 1\nEngine version: 1.4.6\nScanned directories: 0\nScanned files: 1\nInfected files: 0\n"
      "Data scanned: 0.00 MB\nData read: 0.00 MB (ratio 0.00:1)\nTime: 75.032 sec (1 m 15 s)\n"
      "Start Date: 2026:12:16 09:50:02\nEnd Date:   2026:12:16 09:51:17\n");
  const ClamSummary s = ReadClamSummary(report);
  EXPECT_EQ(s.scanned, 1);
  EXPECT_EQ(s.infected, 0);
  EXPECT_EQ(s.seconds, 75);
  EXPECT_EQ(s.start_date, "2026:12:16 09:50:02");
  EXPECT_EQ(s.end_date, "  2026:12:16 09:51:17");

  std::istringstream odd("Scanned files: many\nInfected files: 2: x\nInfected files: -1\n");
  const ClamSummary o = ReadClamSummary(odd);
  EXPECT_EQ(o.scanned, 0);
  EXPECT_EQ(o.infected, -1);

  std::istringstream broken("/dir/foo\nTime\n.rpm: OK\n");
  EXPECT_THROW(ReadClamSummary(broken), std::out_of_range);

  // Every file named in a "<file>: <signature> FOUND" line, once each.
  std::istringstream found(
      "/d/a.rpm: Eicar-Test-Signature.UNOFFICIAL FOUND\n/d/x: y.rpm: Win.Test.EICAR_HDB-1 FOUND\n"
      "/d/a.rpm: Other.UNOFFICIAL FOUND\n/d/ok.rpm: OK\nFOUND\n: FOUND\n");
  EXPECT_EQ(ReadClamSummary(found).found, (std::vector<std::string>{"/d/a.rpm", "/d/x: y.rpm"}));
}

// ---- scan log files ----

TEST(ScanLogTest, ARunInTheSameSecondGetsAFileOfItsOwn) {
  testing::TempDir dir("scanlog");
  const std::string d = dir.path().string();
  auto first = CreateScanLog(d, 1700000000);
  auto second = CreateScanLog(d, 1700000000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path(), d + "/1700000000.log");
  EXPECT_EQ(second->path(), d + "/1700000000-1.log");
  ASSERT_TRUE(first->WriteAndClose("one\n"));
  ASSERT_TRUE(second->WriteAndClose("two\n"));
  EXPECT_EQ(testing::ReadFile(first->path()), "one\n");
  EXPECT_EQ(testing::ReadFile(second->path()), "two\n");
  struct stat st;
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Many at once: every one its own file.
  std::vector<std::thread> threads;
  std::vector<std::string> paths(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto log = CreateScanLog(d, 1700000100);
      if (log) paths[i] = log->path();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 16u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), ""), 0);
}

TEST(ScanLogTest, NeverWritesThroughWhatIsAlreadyThere) {
  testing::TempDir dir("scanlog");
  testing::WriteFile(dir / "target", "keep\n");
  fs::create_symlink(dir / "target", dir / "1700000000.log");
  auto log = CreateScanLog(dir.path().string(), 1700000000);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), (dir / "1700000000-1.log").string());
  ASSERT_TRUE(log->WriteAndClose("report\n"));
  EXPECT_EQ(testing::ReadFile(dir / "target"), "keep\n");

  auto none = CreateScanLog("", 1700000000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.what(), "open /1700000000.log: no unpacked tree");
  auto missing = CreateScanLog((dir / "missing").string(), 1700000000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.what(),
            "open " + (dir / "missing" / "1700000000.log").string() + ": no such file or directory");
}

// ---- the check ----

using testing::Verdict;

class VirusScan : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    if (IsSkipped()) return;
    qax_ = std::make_unique<testing::QaxTools>(root_);
  }
  void TearDown() override {
    qax_.reset();
    HookFixture::TearDown();
  }

  // The unpacked tree of a source package: <hook dir>/<name>/BUILD/<top>.
  fs::path Tree(int64_t xflow, const std::string& srpm, const std::string& top) {
    const fs::path dir = HookDir(xflow) / srpm.substr(0, srpm.size() - 8) / "BUILD" / top;
    testing::WriteFile(dir / "main.c", "int main(void) { return 0; }\n");
    return dir;
  }

  HookTaskList Running(int64_t xflow, const std::string& srpm, const std::string& is_commerce = "",
                       const std::string& type = "stock") {
    HookTaskList row = Row(xflow, type, srpm, "HookQAXCodeScanCheck");
    row.Status = kStatusRunning;
    row.IsCommerce = is_commerce;
    row.HookDetails = "untouched";
    row.Id = AddRow(row);
    return row;
  }

  // Runs the check inside its recovery wrapper, as the check table does;
  // gives what it printed on standard output.
  std::string Run(const HookTaskList& row, std::chrono::nanoseconds limit = 7200s) {
    const HookParam param = prepareHookParam(row);
    ::testing::internal::CaptureStdout();
    Record(param, RunCheck("HookQAXCodeScanCheck", GuardKind::kStdoutOnly, param, services_, [&](CheckContext& ctx) {
      HookQAXCodeScanCheck(param, ctx, VirusScanOptions{.qax_limit = limit});
    }));
    return ::testing::internal::GetCapturedStdout();
  }

  Verdict VerdictOf(const HookTaskList& row) {
    return {Column(*row.Id, "hook_result"), Column(*row.Id, "status"), Column(*row.Id, "hook_details")};
  }

  // The scan logs in a directory.
  std::vector<fs::path> Logs(const fs::path& dir) {
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".log") logs.push_back(e.path());
    }
    return logs;
  }

  std::unique_ptr<testing::QaxTools> qax_;
};

std::string Summary(int64_t type, int64_t found, int64_t fixed) {
  return "qax scan\nall json:\n{\"type\":" + std::to_string(type) +
         ",\"info\":{\"starttime\":1700000000,\"endtime\":1700000065,\"timeused\":65,\"scanned\":120,\"found\":" +
         std::to_string(found) + ",\"fixed\":" + std::to_string(fixed) + "}}\ndone\n";
}

TEST_F(VirusScan, QaxVerdicts) {
  ScopedTimeZone zone("UTC");
  const std::string sentence = "病毒扫描任务开始时间：2023-11-14 22:13:20,结束时间：2023-11-14 22:14:25,耗时65秒，扫描文件数量：120，";
  const struct {
    const char* label;
    std::string out, err, rc;
    Verdict verdict;
  } cases[] = {
      {"every_threat_fixed", Summary(1, 2, 2), "", "0",
       {"通过", "closed", sentence + "共扫描到2个安全问题，共修复2个安全问题"}},
      {"threats_left", Summary(1, 3, 1), "", "0",
       {"未通过", "closed", sentence + "共扫描到3个安全问题，共修复1个安全问题"}},
      {"type_0_reports_nothing", Summary(0, 5, 0), "", "0",
       {"通过", "closed", sentence + "共扫描到5个安全问题，共修复0个安全问题"}},
      {"json_on_standard_error", "qax scan\nall json:\n", "{\"type\":1,\"info\":{\"found\":1}}\n", "0",
       {"未通过", "closed",
        "病毒扫描任务开始时间：1970-01-01 00:00:00,结束时间：1970-01-01 00:00:00,耗时0秒，扫描文件数量：0，"
        "共扫描到1个安全问题，共修复0个安全问题"}},
      {"marker_on_the_last_line", "qax scan\nall json:\n", "", "0", {"执行失败", "failed", "扫描结果异常，请重试"}},
      {"no_marker", "qax scan\n{\"type\":1}\n", "", "0", {"执行失败", "failed", "扫描结果异常，请重试"}},
      {"fraction", "all json:\n{\"type\":1,\"info\":{\"found\":1.5}}\n", "", "0",
       {"执行失败", "failed", "扫描结果解析失败"}},
      {"tool_fails", Summary(1, 0, 0), "", "3", {"执行失败", "failed", "奇安信病毒扫描失败"}},
  };
  int64_t xflow = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path tree = Tree(++xflow, "foo-1.0-1.src.rpm", c.label);
    qax_->Set(c.label, "scan.out", c.out);
    qax_->Set(c.label, "scan.err", c.err);
    qax_->Set(c.label, "scan.rc", c.rc);
    const HookTaskList row = Running(xflow, "foo-1.0-1.src.rpm");
    Run(row);
    EXPECT_EQ(VerdictOf(row), c.verdict);
    // The tool's report stays beside the tree, as the tool printed it
    // (nothing is written when the tool failed).
    const std::vector<fs::path> logs = Logs(tree);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("[0-9]{10}\\.log")));
    EXPECT_EQ(testing::ReadFile(logs[0]), c.rc == "0" ? c.out + c.err : "");
  }
  // The tool gets the tree as its only argument and runs in the service's
  // working directory.
  const std::vector<testing::ToolCall> calls = qax_->Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{(HookDir(501) / "foo-1.0-1/BUILD/every_threat_fixed").string()}));
  EXPECT_EQ(calls[0].cwd, fs::current_path().string());
}

TEST_F(VirusScan, QaxCannotRun) {
  // No unpacked tree (a tagbuild row): no place for the scan log.
  const HookTaskList tagbuild = Running(600, "foo-1.0-1.src.rpm", "", "tagbuild");
  testing::LogCapture log;
  Run(tagbuild);
  const Verdict v = VerdictOf(tagbuild);
  EXPECT_EQ(v.result, "执行失败");
  EXPECT_EQ(v.status, "failed");
  EXPECT_TRUE(std::regex_match(v.details, std::regex("创建文件 /[0-9]+\\.log 时失败: open /[0-9]+\\.log: no unpacked tree\n")))
      << v.details;
  EXPECT_TRUE(log.Contains("创建clam日志文件 /")) << log.text();

  // A tool that never ends is killed at the limit.
  Tree(601, "foo-1.0-1.src.rpm", "slow");
  qax_->Set("slow", "scan.sleep", "30");
  const HookTaskList slow = Running(601, "foo-1.0-1.src.rpm");
  const auto start = std::chrono::steady_clock::now();
  Run(slow, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(VerdictOf(slow), (Verdict{"执行失败", "failed", "奇安信病毒扫描失败"}));
  EXPECT_TRUE(log.Contains("奇安信病毒扫描失败:1 秒后命令超时")) << log.text();

  // The tool is not installed.
  fs::remove(root_ / "opt/files/hook/qaxsafe/qaxScanTools");
  Tree(602, "foo-1.0-1.src.rpm", "foo-1.0");
  const HookTaskList missing = Running(602, "foo-1.0-1.src.rpm");
  Run(missing);
  EXPECT_EQ(VerdictOf(missing),
            (Verdict{"执行失败", "failed",
                     "奇安信天擎杀毒软件异常, 错误信息为: stat " + (root_ / "opt/files/hook/qaxsafe/qaxScanTools").string() +
                         ": no such file or directory"}));
}

class ClamScanTest : public VirusScan {
 protected:
  void SetUp() override {
    VirusScan::SetUp();
    if (IsSkipped()) return;
    signature_ = std::make_unique<testing::ClamSignature>();
    if (!signature_->ok()) GTEST_SKIP() << "clamav's database directory is not writable";
  }
  void TearDown() override {
    signature_.reset();
    VirusScan::TearDown();
  }

  // A package file in the workflow's hook directory.
  void Package(int64_t xflow, const std::string& name, const std::string& content) {
    testing::WriteFile(HookDir(xflow) / name, content);
  }

  std::unique_ptr<testing::ClamSignature> signature_;
};

TEST_F(ClamScanTest, CommercialPackagesAreScannedByClamscan) {
  // The QAX tool is not even installed: commercial selections never use it.
  fs::remove(root_ / "opt/files/hook/qaxsafe/qaxScanTools");
  Package(700, "clean-1.0-1.x86_64.rpm", "an ordinary package\n");
  Package(701, "bad-1.0-1.x86_64.rpm", testing::ClamSignature::Infected());
  const HookTaskList clean = Running(700, "clean-1.0-1.x86_64.rpm", "1");
  const HookTaskList bad = Running(701, "bad-1.0-1.x86_64.rpm", "1");
  const HookTaskList gone = Running(702, "gone-1.0-1.x86_64.rpm", "1");
  fs::create_directories(HookDir(702));
  testing::LogCapture log;
  Run(clean);
  Run(bad);
  Run(gone);

  const Verdict c = VerdictOf(clean);
  EXPECT_EQ(c.result, "通过");
  EXPECT_EQ(c.status, "closed");
  // The dates exactly as clamscan wrote them after the first ": " (the end
  // date keeps two of its three blanks).
  EXPECT_TRUE(std::regex_match(
      c.details, std::regex("病毒扫描任务开始时间：\\d{4}:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d,结束时间：  \\d{4}:\\d\\d:\\d\\d "
                            "\\d\\d:\\d\\d:\\d\\d,耗时0秒，扫描文件数量：1，共扫描到0个安全问题，共修复0个安全问题")))
      << c.details;
  const std::vector<fs::path> clean_logs = Logs(HookDir(700));
  ASSERT_EQ(clean_logs.size(), 1u);
  EXPECT_NE(testing::ReadFile(clean_logs[0]).find("clean-1.0-1.x86_64.rpm: OK\n"), std::string::npos);

  // clamscan ends with status 1 on a find: the package fails, its file named;
  // the report, naming the find, stays in the log.
  const Verdict b = VerdictOf(bad);
  EXPECT_EQ(b.result, "未通过");
  EXPECT_EQ(b.status, "failed");
  EXPECT_TRUE(std::regex_match(b.details, std::regex("病毒扫描任务开始时间：.*,耗时0秒，扫描文件数量：1，共扫描到1个安全问题，"
                                                     "共修复0个安全问题，感染文件：bad-1\\.0-1\\.x86_64\\.rpm")))
      << b.details;
  const std::vector<fs::path> bad_logs = Logs(HookDir(701));
  ASSERT_EQ(bad_logs.size(), 1u);
  EXPECT_NE(testing::ReadFile(bad_logs[0]).find("Trel.Test.Marker.UNOFFICIAL FOUND"), std::string::npos);
  EXPECT_FALSE(log.Contains("exit status 1")) << log.text();

  // A file clamscan cannot scan: status 2, a failed scan.
  EXPECT_EQ(VerdictOf(gone), (Verdict{"执行失败", "failed", "病毒扫描异常, 错误信息为: clamscan扫描执行失败"}));
  EXPECT_TRUE(log.Contains("clamscan扫描执行失败,错误原因:command execution failed: exit status 2")) << log.text();
  EXPECT_TRUE(qax_->Calls().empty());
}

// The EICAR test file, written at run time, through the real clamscan; the
// name clamscan reports is the package's file name, also when it holds ": ".
TEST_F(ClamScanTest, TheEicarTestFileFailsWithItsName) {
  for (const std::string name : {"eicar-1.0-1.x86_64.rpm", "odd: name FOUND-1.0-1.x86_64.rpm"}) {
    SCOPED_TRACE(name);
    const int64_t xflow = name.starts_with("eicar") ? 730 : 731;
    Package(xflow, name, testing::ClamSignature::Eicar());
    const HookTaskList row = Running(xflow, name, "1");
    Run(row);
    const Verdict v = VerdictOf(row);
    EXPECT_EQ(v.result, "未通过");
    EXPECT_EQ(v.status, "failed");
    EXPECT_TRUE(v.details.ends_with("共扫描到1个安全问题，共修复0个安全问题，感染文件：" + name)) << v.details;
    const std::vector<fs::path> logs = Logs(HookDir(xflow));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(testing::ReadFile(logs[0]).find(name + ": Eicar-Test-Signature.UNOFFICIAL FOUND\n"), std::string::npos);
  }
}

TEST_F(ClamScanTest, ASummaryLineWithoutItsSeparatorIsOnlyPrinted) {
  // clamscan prints the file name as it is: a name with line breaks puts a
  // line "Time" without ": " into the report.
  const std::string name = "foo\nTime\n.rpm";
  Package(710, name, "harmless\n");
  const HookTaskList row = Running(710, name, "1");
  const std::string out = Run(row);
  EXPECT_EQ(Column(*row.Id, "status"), "running");
  EXPECT_NE(out.find("HookQAXCodeScanCheck panic，reason： index out of range [1] with length 1"), std::string::npos)
      << out;
}

TEST_F(VirusScan, InfectedCountsFromAScanThatEndedNormallyFail) {
  // clamscan itself ends with status 1 on a find; should a scan end normally
  // and still count infected files, the package fails all the same.
  const struct {
    ClamScanResult scan;
    Verdict verdict;
  } cases[] = {{{"sentence", 2}, {"未通过", "failed", "sentence"}},
               {{"sentence", 0, {"a.rpm", "b.rpm"}}, {"未通过", "failed", "sentence，感染文件：a.rpm, b.rpm"}},
               {{"sentence", 0}, {"通过", "closed", "sentence"}}};
  for (const auto& c : cases) {
    const HookTaskList row = Running(720, "x-1.0-1.x86_64.rpm", "1");
    const HookParam param = prepareHookParam(row);
    CheckContext ctx("HookQAXCodeScanCheck", param, services_);
    RecordClamScan(ctx, c.scan);
    Record(param, ctx.Outcome());
    EXPECT_EQ(VerdictOf(row), c.verdict);
  }
}

}  // namespace
}  // namespace trel
