// HookRpmlintCheck with the real rpmlint on packages built at test time,
// through the check table (so inside its recovery wrapper); each verdict is
// read back from the row, each report from beside the package.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/checks.h"
#include "exec/execute.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RpmlintCheck : public testing::HookFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("rpmlint_pkgs_" + std::to_string(::getpid()));
    testing::RpmSpec spec;
    spec.name = "foo";
    flagged_ = testing::BuildSourceRpm(spec, dir_ / "flagged");
    binary_ = testing::BuildBinaryRpm(spec, dir_ / "flagged");
    spec.summary = std::string(70000, 'x');
    long_summary_ = testing::BuildSourceRpm(spec, dir_ / "long");
    // rpmlint quotes each over-long description line in a finding: first one
    // that looks like its own summary, then one of 70,000 bytes.
    testing::RpmSpec fake;
    fake.name = "fake";
    fake.description = "A package.\n" + kFakeSummary + "\n" + std::string(70000, 'y');
    fake_summary_ = testing::BuildSourceRpm(fake, dir_ / "fake");

    // A package rpmlint finds no error in: every tag it asks for, signed with
    // a key that a private rpm database (under a HOME of its own) trusts.
    testing::RpmSpec clean;
    clean.name = "clean";
    clean.summary = "Tidy package";
    clean.header_lines = {"Group: Development/Tools", "URL: https://example.org/clean",
                          "Packager: Jane Doe <jane@example.org>"};
    clean.extra_sections = "%changelog\n* Tue Mar 05 2024 Jane Doe <jane@example.org> - 1.0-1\n- First.\n";
    clean_ = testing::BuildSourceRpm(clean, dir_ / "clean");
    signer_ = std::make_unique<testing::RpmSigner>(dir_ / "gpg");
    signer_->Sign(clean_);
    trusting_home_ = dir_ / "home";
    fs::create_directories(trusting_home_);
    const fs::path key = dir_ / "key.asc";
    const CommandOutput exported = ExecuteWithTimeout(
        {.Name = "gpg", .Args = {"--batch", "--armor", "--export"}, .Env = {"GNUPGHOME=" + signer_->gnupg_home().string()},
         .Output = Capture::kStdoutOnly},
        60s);
    ASSERT_TRUE(exported.ok());
    testing::WriteFile(key, exported.output);
    const CommandOutput imported = ExecuteWithTimeout(
        {.Name = "rpm", .Args = {"--import", key.string()}, .Env = {"HOME=" + trusting_home_.string()}}, 60s);
    ASSERT_TRUE(imported.ok()) << imported.output;
  }
  static void TearDownTestSuite() {
    signer_.reset();
    // The signer's gpg-agent may still be removing its sockets as it ends.
    std::error_code ec;
    for (int attempt = 0; attempt < 5 && fs::exists(dir_, ec); ++attempt) {
      fs::remove_all(dir_, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Puts the package at the row's FilePath and runs the check through the
  // table; returns the row id.
  int64_t Run(const std::string& srpm_name, const fs::path& package, int64_t xflow = 42) {
    HookTaskList row = Row(xflow, "stock", srpm_name, "HookRpmlintCheck");
    row.Status = kStatusRunning;
    row.HookDetails = "untouched";
    row.Id = AddRow(row);
    param_ = prepareHookParam(row);
    if (!package.empty()) {
      fs::create_directories(fs::path(param_.FilePath).parent_path());
      fs::copy_file(package, param_.FilePath, fs::copy_options::overwrite_existing);
    }
    CheckTable table(services_);
    ::testing::internal::CaptureStdout();
    Record(param_, (*table.Find("HookRpmlintCheck"))(param_));
    stdout_ = ::testing::internal::GetCapturedStdout();
    return *row.Id;
  }

  std::vector<std::string> VerdictOf(int64_t id) {
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }

  static inline const std::string kFakeSummary =
      "1 packages and 0 specfiles checked; 0 errors, 0 warnings, 0 badness; has taken 0.1 s";
  static inline fs::path dir_, flagged_, binary_, long_summary_, fake_summary_, clean_, trusting_home_;
  static inline std::unique_ptr<testing::RpmSigner> signer_;
  HookParam param_;
  std::string stdout_;
};

TEST_F(RpmlintCheck, ErrorsFailThePackageAndTheReportStaysBesideIt) {
  const int64_t id = Run("foo-1.0-1.src.rpm", flagged_);
  EXPECT_EQ(Column(id, "hook_result"), "未通过");
  EXPECT_EQ(Column(id, "status"), "failed");
  const std::string details = Column(id, "hook_details");
  EXPECT_EQ(details.rfind("软件包存在错误问题：4 个，警告问题：", 0), 0u) << details;
  EXPECT_NE(details.find("foo.src: E: no-packager-tag"), std::string::npos) << details;
  EXPECT_EQ(details.find("specfiles checked"), std::string::npos) << details;  // the summary is not a detail

  const fs::path report = HookDir(42) / "foo-1.0-1.src.txt";
  ASSERT_TRUE(fs::is_regular_file(report));
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::mask, fs::perms(0644));
  const std::string text = testing::ReadFile(report);
  EXPECT_NE(text.find("\nchecks: "), std::string::npos);
  EXPECT_NE(text.find("4 errors"), std::string::npos);
  // The report is echoed, then the counts.
  EXPECT_NE(stdout_.find("foo.src: E: no-packager-tag\n"), std::string::npos);
  EXPECT_NE(stdout_.find("\nerrors: 4\n"), std::string::npos) << stdout_;

  // A binary package's report: foo-1.0-1.noarch.txt.
  Run("foo-1.0-1.noarch.rpm", binary_);
  EXPECT_TRUE(fs::is_regular_file(HookDir(42) / "foo-1.0-1.noarch.txt"));
}

TEST_F(RpmlintCheck, PlantedRpmlintrcBesideThePackageChangesNothing) {
  const int64_t before = Run("foo-1.0-1.src.rpm", flagged_);
  const std::string filter = "addFilter(\"E: .*\")\naddFilter(\"W: .*\")\n";
  testing::WriteFile(HookDir(42) / "x.rpmlintrc", filter);

  // rpmlint left to itself would load it and report nothing.
  const CommandOutput bare = ExecuteWithTimeout(
      {.Name = "rpmlint", .Args = {param_.FilePath}, .Output = Capture::kCombined, .AcceptExitStatus = {64}}, 120s);
  ASSERT_TRUE(bare.ok()) << bare.output;
  ASSERT_NE(bare.output.find("/x.rpmlintrc\n"), std::string::npos) << bare.output;
  ASSERT_NE(bare.output.find(" 0 errors"), std::string::npos) << bare.output;

  const int64_t after = Run("foo-1.0-1.src.rpm", flagged_);
  EXPECT_EQ(VerdictOf(after), VerdictOf(before));
  EXPECT_EQ(Column(after, "hook_result"), "未通过");
  EXPECT_EQ(testing::ReadFile(HookDir(42) / "foo-1.0-1.src.txt").find("x.rpmlintrc"), std::string::npos);

  // A package's own *-rpmlintrc beside it is ignored as well.
  fs::remove(HookDir(42) / "x.rpmlintrc");
  testing::WriteFile(HookDir(42) / "foo-rpmlintrc", filter);
  EXPECT_EQ(VerdictOf(Run("foo-1.0-1.src.rpm", flagged_)), VerdictOf(before));
}

// rpmlint expands "*" and "?" in its file arguments; a package named so that
// the pattern matches nothing would have nothing checked and no error found.
TEST_F(RpmlintCheck, PatternCharactersInTheNameAreNotExpanded) {
  for (const char* name : {"foo[1]*-1.0-1.src.rpm", "fo?-1.0-1.src.rpm"}) {
    const int64_t id = Run(name, flagged_);
    EXPECT_EQ(Column(id, "hook_result"), "未通过") << name;
    EXPECT_EQ(Column(id, "hook_details").rfind("软件包存在错误问题：4 个", 0), 0u) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(HookDir(42) / "foo[1]*-1.0-1.src.txt"));
}

TEST_F(RpmlintCheck, NoErrorsPass) {
  ScopedEnv home("HOME", trusting_home_.string());
  const int64_t id = Run("clean-1.0-1.src.rpm", clean_);
  EXPECT_EQ(Column(id, "hook_result"), "通过");
  EXPECT_EQ(Column(id, "status"), "closed");
  EXPECT_EQ(Column(id, "hook_details").rfind("软件包存在错误问题：0 个，警告问题：", 0), 0u) << Column(id, "hook_details");
}

TEST_F(RpmlintCheck, DebianPackagesAreNotLinted) {
  const int64_t id = Run("bar_1.0-1.deb", flagged_);
  EXPECT_EQ(VerdictOf(id), (std::vector<std::string>{"通过", "closed", "deb包不进行rpmlint检测"}));
  EXPECT_FALSE(fs::exists(HookDir(42) / "bar_1.0-1.txt"));
  EXPECT_FALSE(fs::exists(HookDir(42) / "bar_1.0-1..txt"));
}

TEST_F(RpmlintCheck, FailedRunsAndReportsItCannotJudge) {
  testing::LogCapture log;
  // Not an RPM: rpmlint ends with status 3.
  const fs::path junk = root_ / "junk";
  testing::WriteFile(junk, "this is no package\n");
  EXPECT_EQ(VerdictOf(Run("junk-1.0-1.src.rpm", junk)),
            (std::vector<std::string>{"执行失败", "failed", "rpmlint执行失败"}));
  EXPECT_TRUE(log.Contains("[error] 执行rpmlint失败, command execution failed: exit status 3")) << log.text();

  // A 70,000-byte line in rpmlint's output: the report holds it, but cannot
  // be read back whole.
  log.Clear();
  const int64_t long_line = Run("foo-1.0-1.src.rpm", long_summary_);
  EXPECT_EQ(VerdictOf(long_line), (std::vector<std::string>{"执行失败", "failed", "untouched"}));
  EXPECT_TRUE(log.Contains("[error] HookRpmlintCheck panic，reason：rpmlint report ")) << log.text();

  // A name too short for a report name.
  log.Clear();
  EXPECT_EQ(VerdictOf(Run("rpm", flagged_)), (std::vector<std::string>{"执行失败", "failed", "untouched"}));
  EXPECT_TRUE(log.Contains("[error] HookRpmlintCheck panic，reason：package name \"rpm\" is too short")) << log.text();

  // The workflow directory is missing: rpmlint cannot start there and the
  // report cannot be written.
  log.Clear();
  EXPECT_EQ(VerdictOf(Run("foo-1.0-1.src.rpm", fs::path(), 77)),
            (std::vector<std::string>{"执行失败", "failed", "rpmlint日志保存失败"}));
  EXPECT_TRUE(log.Contains("[error] rpmlint日志保存失败, open ")) << log.text();
}

// A description line that looks like rpmlint's summary, followed by one of
// 70,000 bytes: the line before the long one must never be taken for the
// summary. The report keeps all of rpmlint's output, its real summary last.
TEST_F(RpmlintCheck, ALineThatLooksLikeTheSummaryBeforeALongLineNeverPasses) {
  testing::LogCapture log;
  const int64_t id = Run("fake-1.0-1.src.rpm", fake_summary_);
  EXPECT_EQ(VerdictOf(id), (std::vector<std::string>{"执行失败", "failed", "untouched"}));
  EXPECT_TRUE(log.Contains("[error] 读取错误:token too long: line longer than 65535 bytes")) << log.text();
  EXPECT_TRUE(log.Contains("[error] HookRpmlintCheck panic，reason：rpmlint report ")) << log.text();

  const std::string report = testing::ReadFile(HookDir(42) / "fake-1.0-1.src.txt");
  const size_t fake_line = report.find("fake.src: E: description-line-too-long " + kFakeSummary + "\n");
  const size_t long_line = report.find("fake.src: E: description-line-too-long " + std::string(70000, 'y') + "\n");
  ASSERT_NE(fake_line, std::string::npos) << report.substr(0, 2000);
  ASSERT_NE(long_line, std::string::npos);
  EXPECT_LT(fake_line, long_line);
  const std::string last = report.substr(report.rfind('\n', report.size() - 2) + 1);
  EXPECT_NE(last.find(" 1 packages and 0 specfiles checked; "), std::string::npos) << last;
  EXPECT_EQ(last.find(" 0 errors"), std::string::npos) << last;
}

TEST_F(RpmlintCheck, RpmlintThatDoesNotStartLeavesNothingToJudge) {
  testing::LogCapture log;
  const fs::path empty_bin = root_ / "empty-bin";
  fs::create_directories(empty_bin);
  int64_t id = 0;
  {
    ScopedEnv path("PATH", empty_bin.string());
    id = Run("foo-1.0-1.src.rpm", flagged_);
  }
  EXPECT_EQ(VerdictOf(id), (std::vector<std::string>{"执行失败", "failed", "untouched"}));
  EXPECT_TRUE(log.Contains("has no header line")) << log.text();
  EXPECT_EQ(testing::ReadFile(HookDir(42) / "foo-1.0-1.src.txt"), "");
}

TEST_F(RpmlintCheck, ReportReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path target = root_ / "outside.txt";
  testing::WriteFile(target, "keep me\n");
  fs::create_directories(HookDir(42));
  fs::create_symlink(target, HookDir(42) / "foo-1.0-1.src.txt");
  Run("foo-1.0-1.src.rpm", flagged_);
  EXPECT_EQ(testing::ReadFile(target), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(HookDir(42) / "foo-1.0-1.src.txt"));
  EXPECT_NE(testing::ReadFile(HookDir(42) / "foo-1.0-1.src.txt").find("checks: "), std::string::npos);
  // Nothing else is left in the directory but the package and its report.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(HookDir(42))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"foo-1.0-1.src.rpm", "foo-1.0-1.src.txt"}));
}

}  // namespace
}  // namespace trel
