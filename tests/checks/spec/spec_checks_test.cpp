// HookSpecFileCheck, HookSpecProfilesCheck and HookSpecSudoCheck on packages
// built at test time, each verdict read back from the row.

#include <filesystem>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/checks.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

enum class SpecPkg { kNone, kSource, kSourceNoUrl, kBinary, kGarbage };

struct CheckCase {
  const char* label;
  CheckFunction check;
  const char* srpm_name;
  const char* is_commerce;
  SpecPkg package;       // what lies at the row's FilePath
  const char* spec;  // text of <unpack dir>/foo.spec; nullptr: no spec file
  const char* result;
  const char* status;
  const char* details;  // "untouched" when the check writes no hook_details
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class SpecChecks : public testing::HookFixture, public ::testing::WithParamInterface<CheckCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("spec_checks_pkgs_" + std::to_string(::getpid()));
    testing::RpmSpec spec;
    spec.name = "foo";
    spec.header_lines = {"URL: https://example.org/foo"};
    source_ = testing::BuildSourceRpm(spec, dir_ / "with-url");
    binary_ = testing::BuildBinaryRpm(spec, dir_ / "with-url");
    spec.header_lines.clear();
    source_no_url_ = testing::BuildSourceRpm(spec, dir_ / "no-url");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static inline fs::path dir_, source_, source_no_url_, binary_;
};

TEST_P(SpecChecks, WritesTheVerdict) {
  const CheckCase& c = GetParam();
  HookTaskList row = Row(42, "stock", c.srpm_name);
  row.Status = kStatusRunning;
  row.IsCommerce = c.is_commerce;
  row.HookDetails = "untouched";
  row.Id = AddRow(row);

  const fs::path hook = HookDir(42);
  fs::create_directories(hook);
  const fs::path file = hook / fs::path(c.srpm_name).filename();
  switch (c.package) {
    case SpecPkg::kNone: break;
    case SpecPkg::kSource: fs::copy_file(source_, file); break;
    case SpecPkg::kSourceNoUrl: fs::copy_file(source_no_url_, file); break;
    case SpecPkg::kBinary: fs::copy_file(binary_, file); break;
    case SpecPkg::kGarbage: std::ofstream(file) << "garbage"; break;
  }
  if (c.spec != nullptr) {
    const std::string name = fs::path(c.srpm_name).filename().string();
    const fs::path unpack = hook / name.substr(0, name.size() - 8);
    fs::create_directories(unpack);
    std::ofstream(unpack / "foo.spec") << c.spec;
  }

  const HookParam param = prepareHookParam(row);
  CheckContext ctx(c.label, param, services_);
  c.check(param, ctx);
  Record(param, ctx.Outcome());

  EXPECT_EQ(Column(*row.Id, "hook_result"), c.result);
  EXPECT_EQ(Column(*row.Id, "status"), c.status);
  EXPECT_EQ(Column(*row.Id, "hook_details"), c.details);
}

constexpr const char* kClean = "Name: foo\n%pre \ntrue\n%post -p /bin/sh\necho done\n%files \n/usr/bin/sudo\n";
constexpr const char* kProfile = "Name: foo\n%post -p /bin/sh\necho 'export A=1' >> /etc/profile.d/foo.sh\n";
constexpr const char* kChmod = "Name: foo\n%pre \nchmod 0755 /usr/bin/foo\n";
constexpr const char* kBarePost = "Name: foo\n%post\necho >> /etc/profile\nsudo true\n";

INSTANTIATE_TEST_SUITE_P(
    Verdicts, SpecChecks,
    ::testing::Values(
        // HookSpecFileCheck
        CheckCase{"file: debian passes unread", &HookSpecFileCheck, "bar-1.0-1.deb", "", SpecPkg::kNone, nullptr, "通过",
                  "closed", "untouched"},
        CheckCase{"file: commercial", &HookSpecFileCheck, "foo-1.0-1.src.rpm", "0", SpecPkg::kNone, nullptr, "通过",
                  "closed", "商业软件选型二进制包不进行SPEC文件检测"},
        CheckCase{"file: binary rpm", &HookSpecFileCheck, "foo-1.0-1.noarch.rpm", "", SpecPkg::kBinary, nullptr, "未通过",
                  "failed", "foo 不是srpm包，无spec文件"},
        CheckCase{"file: all metadata", &HookSpecFileCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, nullptr, "通过",
                  "closed", "untouched"},
        CheckCase{"file: no URL", &HookSpecFileCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSourceNoUrl, nullptr, "未通过",
                  "failed", "foo spec文件不符合规范"},
        CheckCase{"file: garbage header", &HookSpecFileCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kGarbage, nullptr,
                  "未通过", "failed", " spec文件不符合规范"},
        CheckCase{"file: source name on a non-rpm file", &HookSpecFileCheck, "foo-1.0-1.src.rpm.tar", "",
                  SpecPkg::kSource, nullptr, "未通过", "failed", "foo 不是srpm包，无spec文件"},
        // HookSpecProfilesCheck
        CheckCase{"profile: clean", &HookSpecProfilesCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, kClean, "通过",
                  "closed", "安装卸载脚本不存在修改profile操作"},
        CheckCase{"profile: profile.d in %post", &HookSpecProfilesCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource,
                  kProfile, "未通过", "failed", "安装卸载脚本存在修改profile操作"},
        CheckCase{"profile: bare %post", &HookSpecProfilesCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, kBarePost,
                  "未通过", "failed", "安装卸载脚本存在修改profile操作"},
        CheckCase{"profile: header unreadable", &HookSpecProfilesCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kGarbage,
                  kProfile, "未通过", "failed", "foo-1.0-1.src.rpm软件包名称获取失败"},
        CheckCase{"profile: spec missing", &HookSpecProfilesCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, nullptr,
                  "未通过", "failed", "foo-1.0-1.src.rpm软件包SPEC文件处理失败"},
        CheckCase{"profile: spec of another name", &HookSpecProfilesCheck, "bar-1.0-1.src.rpm", "", SpecPkg::kSource,
                  nullptr, "未通过", "failed", "bar-1.0-1.src.rpm软件包SPEC文件处理失败"},
        // HookSpecSudoCheck
        CheckCase{"sudo: clean", &HookSpecSudoCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, kClean, "通过", "closed",
                  "安装卸载脚本不存在sudo操作"},
        CheckCase{"sudo: chmod 0755 in %pre", &HookSpecSudoCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, kChmod,
                  "未通过", "failed", "pre阶段安装卸载脚本存在sudo操作"},
        CheckCase{"sudo: bare %post", &HookSpecSudoCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, kBarePost, "未通过",
                  "failed", "post阶段安装卸载脚本存在sudo操作"},
        CheckCase{"sudo: header unreadable", &HookSpecSudoCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kNone, kChmod,
                  "未通过", "failed", "foo-1.0-1.src.rpm软件包名称获取失败"},
        CheckCase{"sudo: spec missing", &HookSpecSudoCheck, "foo-1.0-1.src.rpm", "", SpecPkg::kSource, nullptr, "未通过",
                  "failed", "foo-1.0-1.src.rpm软件包SPEC文件打开失败"},
        CheckCase{"sudo: name too short for an unpack directory", &HookSpecSudoCheck, "src.rpm", "", SpecPkg::kSource,
                  nullptr, "未通过", "failed", "src.rpm软件包SPEC文件打开失败"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class CheckTableTest : public testing::HookFixture {};

TEST_F(CheckTableTest, ListsTheSpecChecksByExactName) {
  CheckTable table(services_);
  for (const char* name : {"HookSpecFileCheck", "HookSpecProfilesCheck", "HookSpecSudoCheck"}) {
    EXPECT_NE(table.Find(name), nullptr) << name;
  }
  for (const char* name : {"hookSpecFileCheck", "GetSpecContent", "getSpecPath", "updateHookResult", ""}) {
    EXPECT_EQ(table.Find(name), nullptr) << name;
  }
}

// A check run writes nothing itself: with the table gone it still ends with
// its verdict, and the row is left for the dispatch to write.
TEST_F(CheckTableTest, ARunOfTheTableWritesNothingItself) {
  HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm", "HookSpecSudoCheck");
  row.Status = kStatusRunning;
  row.Id = AddRow(row);
  CheckTable table(services_);
  db_.Exec("alter table trel_hook_task_list rename to trel_hook_task_list_away");
  testing::LogCapture log;
  const CheckResult result = (*table.Find("HookSpecSudoCheck"))(prepareHookParam(row));
  db_.Exec("alter table trel_hook_task_list_away rename to trel_hook_task_list");
  EXPECT_EQ(VerdictOf(result), "未通过");  // no spec file to read
  EXPECT_FALSE(log.Contains("更新hook结果失败")) << log.text();
  EXPECT_EQ(Column(*row.Id, "status"), "running");
}

}  // namespace
}  // namespace trel
