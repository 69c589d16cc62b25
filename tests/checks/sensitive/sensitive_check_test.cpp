// HookSensitiveCheck with the real database: verdicts through the check table
// (with its recovery wrapper), the report it leaves, and packages going from
// open to their verdict through the running pipeline.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "sensitive_test_support.h"
#include "app/start_up.h"
#include "app/step_operations.h"
#include "pipeline/init_hook.h"
#include "pipeline/jobs.h"
#include "pipeline/scheduler.h"
#include "support/shell_output.h"
#include "support/wait_for.h"
#include "support/hook_fixture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::WriteBytes;
using testing::kCjkFont;
using testing::ShellOutput;

// Runs HookSensitiveCheck on rows of a real database and compares the stored result, status and
// details, and the text of the PDF report, with expected values. SensitiveFixture supplies the
// working directory, the pattern rows and the report path. The table of verdicts and the two
// single tests call the check directly through CheckTable and store its outcome with Record;
// SensitiveEndToEnd instead starts the task queue and the scheduler and polls the status column
// until the rows finish. Patterns and rows have to be in the database, and the tree on disk,
// before the check or the service starts.
std::string PdfText(const fs::path& pdf) { return ShellOutput("pdftotext -layout '" + pdf.string() + "' -"); }

// The service's working directory, with the report font under tools/.
class SensitiveFixture : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // The base SetUp may skip the test. Returning here leaves old_cwd_ empty, which tells TearDown
    // that the directory was never changed.
    if (IsSkipped()) return;
    old_cwd_ = fs::current_path();
    fs::create_directories(root_ / "work/tools");
    fs::create_symlink(kCjkFont, root_ / "work/tools/SourceHanSansSC-VF.ttf");
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is put back before the base class
    // tears down what lies under root_.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    HookFixture::TearDown();
  }

  // Inserts one row per pattern. A deleted row differs from a live one in having deleted_at set.
  // Patterns are copied because quoting changes them.
  void AddPatterns(const std::vector<std::string>& patterns, bool deleted = false) {
    for (std::string p : patterns) {
      // Doubles single quotes for the SQL literal: it's becomes it''s. Stepping by two passes both
      // quotes; a smaller step would find the inserted pair again and never end.
      for (size_t at = 0; (at = p.find('\'', at)) != std::string::npos; at += 2) p.insert(at, "'");
      db_.Exec("insert into trel_sensitive (pattern, deleted_at) values ('" + p + "', " +
               (deleted ? "now()" : "null") + ")");
    }
  }

  // Reports are kept per xflow, and the name comes without .src.rpm: Report(7, "bar-2.0-1") ends
  // in sensitive/7/bar-2.0-1.pdf.
  fs::path Report(int64_t xflow, const std::string& name) const {
    return root_ / "opt/files/hook/repo/sensitive" / std::to_string(xflow) / (name + ".pdf");
  }

  fs::path old_cwd_;
};

// ---------------------------------------------------------------------------
// Through the check table.

enum class Tree {
  kClean,       // two files without findings
  kThreeFiles,  // ten findings in one file, one in each of two more
  kBinary,      // a file with no newline in its first mebibyte
  kUnreadable,  // a file the service may not read
  kLinkOut,     // a link to a file outside the tree that has findings
  kMissing,     // FileUnZipPath names nothing
  kEmptyPath,   // FileUnZipPath is empty (nothing was unpacked)
};

struct VerdictCase {
  const char* label;
  std::vector<std::string> patterns;
  Tree tree;
  // Stored in the row and also the source of the report's name, so directories in it and a length
  // below eight characters are cases of their own.
  const char* srpm_name;
  const char* result;
  const char* status;
  std::string details;  // "<tree>" stands for the tree's path
  int report_rows;      // -1: no report
};
// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.label; }

class SensitiveVerdicts : public SensitiveFixture, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(SensitiveVerdicts, WritesTheVerdict) {
  const VerdictCase& c = GetParam();
  AddPatterns(c.patterns);
  // This word occurs in the README of kClean and in the second file of kBinary, so using the
  // deleted row would add a finding and change the expected verdict.
  AddPatterns({"clean"}, /*deleted=*/true);  // deleted rows are never read
  HookTaskList row = Row(42, "stock", c.srpm_name, "HookSensitiveCheck");
  row.Status = kStatusRunning;
  // A marker that shows whether the check wrote hook_details. It has to survive in the case where
  // the report's name is too short.
  row.HookDetails = "untouched";
  row.Id = AddRow(row);

  const fs::path tree = root_ / "unpacked";
  switch (c.tree) {
    case Tree::kClean:
      WriteBytes(tree / "README", "clean text\n");
      WriteBytes(tree / "src/main.c", "int main() { return 0; }\n");
      break;
    case Tree::kThreeFiles:
      WriteBytes(tree / "a.conf", "password=1 password=2\n\npassword=3\n" + std::string(7, '\n') +
                                      "password=4 password=5 password=6 password=7 password=8 password=9 "
                                      "password=10\n");
      WriteBytes(tree / "b/notes.txt", "内部资料，不得外传\n");
      WriteBytes(tree / "c.py", "# password=2024\n");
      break;
    case Tree::kBinary: {
      // Exactly 1,048,576 bytes without a newline, one more than a line may hold. The fixed seed
      // gives the same bytes on each run.
      std::string bytes(1 << 20, 'x');
      std::mt19937 random(3);
      for (char& ch : bytes) ch = static_cast<char>('a' + random() % 26);
      WriteBytes(tree / "bin", bytes);
      WriteBytes(tree / "clean", "clean\n");
      break;
    }
    case Tree::kUnreadable:
      WriteBytes(tree / "secret", "nothing to find\n");
      fs::permissions(tree / "secret", fs::perms::none);
      break;
    case Tree::kLinkOut:
      WriteBytes(root_ / "outside/keys", "password=1\n");
      fs::create_directories(tree);
      // The target contains password=1, so following the link would turn the expected pass into a
      // failure.
      fs::create_symlink(root_ / "outside/keys", tree / "keys");
      break;
    case Tree::kMissing:
    // No tree is created for these two. They differ in the path handed over below: one names a
    // directory that does not exist, the other is empty.
    case Tree::kEmptyPath:
      break;
  }
  HookParam param = prepareHookParam(row);
  param.FileUnZipPath = c.tree == Tree::kEmptyPath ? "" : tree.string();

  // The service's own rights: root would read anything. The report
  // directory is the service's to write in.
  fs::create_directories(root_ / "opt/files/hook/repo/sensitive");
  // Opened to all because the check writes its report while running as nobody.
  fs::permissions(root_ / "opt/files/hook/repo/sensitive", fs::perms::all);
  CheckTable table(services_);
  {
    // Scoped to this block so that the check and Record run under it, while the lookups below do
    // not.
    testing::AsNobody nobody;
    Record(param, (*table.Find("HookSensitiveCheck"))(param));
  }

  std::string details = c.details;
  // The root differs between runs, so the table holds a six-character marker that is replaced
  // here; details without the marker are compared as they stand.
  if (const size_t at = details.find("<tree>"); at != std::string::npos) details.replace(at, 6, tree.string());
  EXPECT_EQ(Column(*row.Id, "hook_result"), c.result);
  EXPECT_EQ(Column(*row.Id, "status"), c.status);
  EXPECT_EQ(Column(*row.Id, "hook_details"), details);
  const std::string name = fs::path(c.srpm_name).filename().string();
  // Mirrors the naming of the report: directories are dropped, then the last eight characters. The
  // 17 characters of foo-1.0-1.src.rpm leave foo-1.0-1, also when ../../x/ stands in front, so the
  // report stays in the directory of xflow 42.
  const fs::path report = Report(42, name.size() >= 8 ? name.substr(0, name.size() - 8) : name);
  if (c.report_rows < 0) {
    // Tests the directory, not just the file: without findings, or after a failure, not even the
    // directory for the xflow may be left behind.
    EXPECT_FALSE(fs::exists(report.parent_path()));
  } else {
    ASSERT_TRUE(fs::is_regular_file(report));
    EXPECT_THAT(PdfText(report), HasSubstr("总记录数：" + std::to_string(c.report_rows) + " 条"));
  }
}

// The details count files and report_rows counts records. Dropping the Chinese pattern from the
// three-file case removes one file and one record, giving 2 and 11. A name such as a.rpm matters
// only once there is something to report, so the same name fails with findings and passes without.
// Tests are named by index because labels contain spaces and commas, which GoogleTest does not
// accept in names.
INSTANTIATE_TEST_SUITE_P(
    Table, SensitiveVerdicts,
    ::testing::Values(
        VerdictCase{"no patterns", {}, Tree::kClean, "foo-1.0-1.src.rpm", "通过", "closed", "检测敏感词，无异常", -1},
        VerdictCase{"nothing found", {"password", "内部资料"}, Tree::kClean, "foo-1.0-1.src.rpm", "通过", "closed",
                    "检测敏感词，无异常", -1},
        VerdictCase{"three files", {"password=\\d+", "内部资料"}, Tree::kThreeFiles, "foo-1.0-1.src.rpm", "未通过",
                    "failed", "检测敏感词完成，存在3项异常", 12},
        VerdictCase{"name with directories", {"password=\\d+"}, Tree::kThreeFiles, "../../x/foo-1.0-1.src.rpm",
                    "未通过", "failed", "检测敏感词完成，存在2项异常", 11},
        VerdictCase{"binary without newline", {"password"}, Tree::kBinary, "foo-1.0-1.src.rpm", "未通过", "failed",
                    "检测敏感词完成，存在1项异常", 1},
        VerdictCase{"unreadable file", {"password"}, Tree::kUnreadable, "foo-1.0-1.src.rpm", "未通过", "failed",
                    "检测敏感词完成，存在1项异常", 1},
        VerdictCase{"empty table, unreadable file", {}, Tree::kUnreadable, "foo-1.0-1.src.rpm", "未通过", "failed",
                    "检测敏感词完成，存在1项异常", 1},
        VerdictCase{"link out of the tree", {"password"}, Tree::kLinkOut, "foo-1.0-1.src.rpm", "通过", "closed",
                    "检测敏感词，无异常", -1},
        VerdictCase{"tree missing", {"password"}, Tree::kMissing, "foo-1.0-1.src.rpm", "执行失败", "failed",
                    "检测敏感词失败，原因：lstat <tree>: no such file or directory", -1},
        VerdictCase{"nothing unpacked", {"password"}, Tree::kEmptyPath, "foo-1.0-1.src.rpm", "执行失败", "failed",
                    "检测敏感词失败，原因：lstat : no such file or directory", -1},
        VerdictCase{"name too short for the report", {"password"}, Tree::kThreeFiles, "a.rpm", "执行失败", "failed",
                    "untouched", -1},
        VerdictCase{"name too short, nothing found", {"absent"}, Tree::kThreeFiles, "a.rpm", "通过", "closed",
                    "检测敏感词，无异常", -1}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// b/notes.txt is written first but listed last, since rows follow the walk. Inside it password=5
// precedes 内部资料, although it stands later on the line, because records of one line are ordered by
// pattern first.
TEST_F(SensitiveFixture, ReportRowsFollowTheWalkAndTheRecords) {
  AddPatterns({"password=\\d+", "内部资料"});
  const fs::path tree = root_ / "unpacked";
  WriteBytes(tree / "b/notes.txt", "内部资料 password=5\n");
  WriteBytes(tree / "a.conf", "x\npassword=1 password=2\n");
  HookTaskList row = Row(7, "stock", "bar-2.0-1.src.rpm", "HookSensitiveCheck");
  row.Status = kStatusRunning;  // claimed by step two, as dispatch leaves it
  row.Id = AddRow(row);
  HookParam param = prepareHookParam(row);
  param.FileUnZipPath = tree.string();
  ::testing::internal::CaptureStderr();
  // The temporary CheckTable lives until the end of this full expression, so the pointer from Find
  // is valid for the call. Splitting the statement would need a named table.
  Record(param, (*CheckTable(services_).Find("HookSensitiveCheck"))(param));
  const std::string messages = ::testing::internal::GetCapturedStderr();
  // The whole of stderr is compared, so any further message during the check makes the test fail.
  EXPECT_EQ(messages, "中文字体 SourceHanSans 加载成功\nPDF文件已成功生成：" + Report(7, "bar-2.0-1").string() + "\n");
  const std::string text = PdfText(Report(7, "bar-2.0-1"));
  // Each entry is a regular expression for match, line number, line and path. " +" stands for the
  // run of spaces that pdftotext puts between columns.
  const std::vector<std::string> rows = {"password=1 +2 +password=1 password=2 +a.conf",
                                         "password=2 +2 +password=1 password=2 +a.conf",
                                         "password=5 +1 +内部资料 password=5 +b/notes.txt",
                                         "内部资料 +1 +内部资料 password=5 +b/notes.txt"};
  size_t from = 0;
  for (const std::string& r : rows) {
    std::smatch m;
    // A named string, because the smatch keeps iterators into the text it searched.
    const std::string rest = text.substr(from);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(r))) << r << "\n" << text;
    // Positions are relative to rest, so they are added to the old offset. Searching on from the
    // end of the last hit is what enforces the order of the rows.
    from += m.position(0) + m.length(0);
  }
}

// The two failures leave different traces: a pattern that does not compile is printed to stdout
// and keeps the old details, while an unreadable table is described in hook_details.
TEST_F(SensitiveFixture, UnexpectedFailuresAreRecordedWithTheStack) {
  HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm", "HookSensitiveCheck");
  row.Status = kStatusRunning;
  row.HookDetails = "untouched";
  // Two rows with equal contents, one per failure; param.Id selects the one that Record updates.
  const int64_t bad_pattern = AddRow(row);
  const int64_t no_table = AddRow(row);
  CheckTable table(services_);

  // A stored pattern that does not compile.
  AddPatterns({"password", "(unclosed"});
  HookParam param = prepareHookParam(row);
  param.Id = bad_pattern;
  ::testing::internal::CaptureStdout();
  Record(param, (*table.Find("HookSensitiveCheck"))(param));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("HookSensitiveCheck panic，reason： error parsing regexp: "));
  EXPECT_THAT(out, HasSubstr("\nStack info：\n"));
  EXPECT_EQ(Column(bad_pattern, "hook_result"), "执行失败");
  EXPECT_EQ(Column(bad_pattern, "status"), "failed");
  EXPECT_EQ(Column(bad_pattern, "hook_details"), "untouched");

  // The pattern table cannot be read.
  db_.Exec("drop table trel_sensitive");
  param.Id = no_table;
  Record(param, (*table.Find("HookSensitiveCheck"))(param));
  EXPECT_EQ(Column(no_table, "hook_result"), "执行失败");
  EXPECT_EQ(Column(no_table, "status"), "failed");
  // Only the fixed beginning and the table's name are compared, as the text between them comes
  // from the database.
  EXPECT_THAT(Column(no_table, "hook_details"), ::testing::StartsWith("获取敏感词匹配列表失败:"));
  EXPECT_THAT(Column(no_table, "hook_details"), HasSubstr("trel_sensitive"));
}

// ---------------------------------------------------------------------------
// Through the running pipeline.

class SensitiveEndToEnd : public SensitiveFixture {
 protected:
  // Builds the check table before the step operations that refer to it, and starts the queue
  // before the scheduler, so that the first tick finds workers running.
  void StartService() {
    checks_ = std::make_unique<CheckTable>(services_);
    HookServiceOptions options;
    options.step1_workers = 2;
    options.step2_workers = 4;
    PrepareServices(services_, ServiceStepOperations(services_, *checks_), options);
    services_.koji_load->MarkMade();
    services_.tasks->Start();
    scheduler_ = std::make_unique<Scheduler>();
    // Both jobs capture this, so the scheduler has to stop before the fixture goes away.
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookUnzipTask(services_); }));
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookDeliverTask(services_); }));
    scheduler_->Start();
  }
  // Stops the scheduler first so that no tick hands work to a stopping queue, then waits for the
  // workers, and only then lets the base class tear down. Both are tested for null because a test
  // may end before StartService.
  void TearDown() override {
    if (scheduler_) scheduler_->Stop();
    if (services_.tasks) {
      services_.tasks->Stop();
      services_.tasks->Join();
    }
    SensitiveFixture::TearDown();
  }
  // Polls every 200 ms for up to 120 s. closed and failed count as finished whatever the verdict,
  // so callers still have to compare the columns.
  bool WaitFinished(const std::vector<int64_t>& ids) {
    return testing::WaitFor(
        [&] {
          for (int64_t id : ids) {
            const std::string s = Column(id, "status");
            if (s != "closed" && s != "failed") return false;
          }
          return true;
        },
        120s, 200ms);
  }
  // Sets no status, unlike the direct tests, because here the pipeline itself has to take the row
  // from open to its verdict.
  int64_t AddCheck(int64_t xflow, const std::string& type, const std::string& name) {
    AddXflow(xflow, type);
    HookTaskList row = Row(xflow, type, name, "HookSensitiveCheck");
    row.HookDetails = "untouched";
    return AddRow(row);
  }

  // The step operations refer to this table, so it has to live until the workers have been joined.
  std::unique_ptr<CheckTable> checks_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SensitiveEndToEnd, PackagesGoFromOpenToTheirVerdicts) {
  AddPatterns({"password\\s*=\\s*\\S+", "内部资料", "10\\.[0-9]+\\.[0-9]+\\.[0-9]+"});
  testing::RpmSpec dirty;
  dirty.name = "foo";
  dirty.source_files = {{"README", "hello\n"}, {"etc/app.conf", "host=10.0.0.7\npassword = s3cret\n"},
                        {".hidden/notes", "内部资料\r\n"}};
  testing::RpmSpec clean = dirty;
  clean.source_files = {{"README", "hello\n"}};

  // The packages share one file name and are told apart by xflow id. Files and rows are in place
  // before StartService, so the first tick sees them complete.
  Drop(testing::BuildSourceRpm(dirty, root_ / "pkgs/dirty"), 500, "foo-1.0-1.src.rpm");
  const int64_t failing = AddCheck(500, "stock", "foo-1.0-1.src.rpm");
  Drop(testing::BuildSourceRpm(clean, root_ / "pkgs/clean"), 501, "foo-1.0-1.src.rpm");
  const int64_t passing = AddCheck(501, "stock", "foo-1.0-1.src.rpm");
  const int64_t unprepared = AddCheck(502, "tagbuild", "foo-1.0-1.src.rpm");  // nothing is unpacked

  StartService();
  ASSERT_TRUE(WaitFinished({failing, passing, unprepared}));

  EXPECT_EQ(Column(failing, "hook_result"), "未通过");
  EXPECT_EQ(Column(failing, "status"), "failed");
  EXPECT_EQ(Column(failing, "hook_details"), "检测敏感词完成，存在2项异常");
  EXPECT_EQ(History(failing), "open -> unzip -> ready -> running -> failed");
  const std::string text = PdfText(Report(500, "foo-1.0-1"));
  EXPECT_THAT(text, ::testing::ContainsRegex("内部资料 +1 +内部资料 +.hidden/notes"));
  EXPECT_THAT(text, ::testing::ContainsRegex("10.0.0.7 +1 +host=10.0.0.7 +etc/app.conf"));
  EXPECT_THAT(text, ::testing::ContainsRegex("passw\\.\\.\\. +2 +password = s3cret +etc/app.conf"));
  EXPECT_THAT(text, HasSubstr("总记录数：3 条"));

  EXPECT_EQ(Column(passing, "hook_result"), "通过");
  EXPECT_EQ(Column(passing, "hook_details"), "检测敏感词，无异常");
  EXPECT_EQ(History(passing), "open -> unzip -> ready -> running -> closed");

  EXPECT_EQ(Column(unprepared, "hook_result"), "执行失败");
  EXPECT_EQ(Column(unprepared, "status"), "failed");
  EXPECT_EQ(Column(unprepared, "hook_details"), "检测敏感词失败，原因：lstat : no such file or directory");
  // The unzip step is absent from this history, and the check ran with an empty path, hence the
  // empty name after lstat.
  EXPECT_EQ(History(unprepared), "open -> ready -> running -> failed");
}

}  // namespace
}  // namespace trel
