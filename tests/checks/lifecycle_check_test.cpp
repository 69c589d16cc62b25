// HookLifeCycleCheck on source packages built at test time, with the spec
// file their preparation would leave in the unpack directory; each verdict is
// read back from the row.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/checks.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Runs the life cycle check against changelogs whose dates are worked out from the current day, so
// the verdicts don't change as time passes. One source package is built per suite; Run copies it
// into the hook's directory, puts a spec file beside it, runs the check and records the outcome. A
// table of cases drives most of this through one parameterised test. Two further tests cover the
// exact two-year limit and the choice between two spec files. The package and spec must be in
// place before the check is called.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "* Mon Mmm DD YYYY" for the day (the weekday is not checked).
std::string DateHeader(sys_days day) {
  const year_month_day d{day};
  // Months count from 1 and the array from 0, so March takes index 2. 2024-03-05 gives "* Mon Mar
  // 05 2024", although that day was a Tuesday.
  return fmt::format("* Mon {} {:02} {:04}", kMonthNames[static_cast<unsigned>(d.month()) - 1],
                     static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
}
std::string DayText(sys_days day) {
  const year_month_day d{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}
// The system clock counts in UTC, so this is the UTC day, whatever the local time zone.
sys_days Today() { return floor<days>(system_clock::now()); }

// Adds no %changelog line of its own; the caller passes it, so that a case can omit or misspell
// it.
std::string Spec(const std::string& changelog) { return "Name: foo\nVersion: 1.0\n%description\nx\n" + changelog; }
std::string Entry(sys_days day, const std::string& version = "1.0-1") {
  return DateHeader(day) + " Jane Doe <jane@example.org> - " + version + "\n- change\n\n";
}

enum class SpecKind { kNone, kFile, kSymlink, kFifo };

// The result, status and details are compared with the row's hook_result, status and hook_details.
// Besides "{spec}", details may hold "{package}" for the package file's path. The members with
// defaults come last so that most cases can leave them out.
struct LifeCase {
  std::string label;
  std::string spec;  // text of the spec file
  std::string result, status, details;  // "{spec}" in details stands for the spec file's path
  SpecKind kind = SpecKind::kFile;
  std::string srpm_name = "foo-1.0-1.src.rpm";
  bool garbage = false;  // the package file is no RPM
};
// GoogleTest finds this by the argument's namespace, so it must stay in the same one as LifeCase.
// Failure messages then show the label.
void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.label; }

// Serves both TEST_P and TEST_F. GetParam works only in the former, so Run takes its case as an
// argument. The two kinds form separate suites, and the package is built and removed for each.
class LifeCycle : public testing::HookFixture, public ::testing::WithParamInterface<LifeCase> {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("lifecycle_pkgs_" + std::to_string(::getpid()));
    testing::RpmSpec spec;
    spec.name = "foo";
    // The package's own changelog is from today, so a verdict of "too old" shows that the date
    // came from the spec file laid out by the test.
    spec.extra_sections = "%changelog\n" + Entry(Today());
    source_ = testing::BuildSourceRpm(spec, dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs the check on a row for `srpm_name`, the package file and the spec
  // laid out as preparation leaves them; returns the spec file's path.
  fs::path Run(const LifeCase& c, int64_t& id) {
    HookTaskList row = Row(42, "stock", c.srpm_name, "HookLifeCycleCheck");
    row.Status = kStatusRunning;
    // A marker that no case expects, so a row whose details were never written fails the
    // comparison.
    row.HookDetails = "untouched";
    id = AddRow(row);
    // The id exists only once the row is added, and must be in the row before the parameters are
    // prepared from it.
    row.Id = id;
    const HookParam param = prepareHookParam(row);
    fs::create_directories(HookDir(42));
    if (c.garbage) {
      testing::WriteFile(param.FilePath, "no package\n");
    } else {
      // copy_file needs an existing directory and throws if the target is already there, so a
      // second run for the same hook must clear the directory first.
      fs::copy_file(source_, param.FilePath);
    }
    // Cuts the 8 characters of ".src.rpm": "foo-1.0-1.src.rpm" gives "foo-1.0-1". For "src.rpm", 7
    // - 8 wraps round to the largest size_t and substr returns the whole name; that case creates
    // no spec, so the path is not used on disk.
    const fs::path spec = HookDir(42) / c.srpm_name.substr(0, c.srpm_name.size() - 8) / "foo.spec";
    if (c.kind != SpecKind::kNone) fs::create_directories(spec.parent_path());
    switch (c.kind) {
      case SpecKind::kNone: break;
      case SpecKind::kFile: testing::WriteFile(spec, c.spec); break;
      case SpecKind::kSymlink:
        // The link's target is a valid, recent spec, so the failure can only come from the link
        // itself.
        testing::WriteFile(root_ / "elsewhere.spec", c.spec);
        fs::create_symlink(root_ / "elsewhere.spec", spec);
        break;
      // A blocking open for reading waits until a pipe has a writer, and there is none here, so a
      // check that opened it that way would hang.
      case SpecKind::kFifo: ::mkfifo(spec.c_str(), 0644); break;
    }
    CheckContext ctx("HookLifeCycleCheck", param, services_);
    HookLifeCycleCheck(param, ctx);
    Record(param, ctx.Outcome());
    return spec;
  }

  static inline fs::path dir_, source_;
};

TEST_P(LifeCycle, WritesTheVerdict) {
  const LifeCase& c = GetParam();
  int64_t id = 0;
  const fs::path spec = Run(c, id);
  std::string details = c.details;
  // The paths depend on directories known only while the test runs, so the table holds
  // placeholders. The 6 and the 9 below are the placeholders' lengths, and only the first
  // occurrence is replaced.
  if (const size_t at = details.find("{spec}"); at != std::string::npos) details.replace(at, 6, spec.string());
  if (const size_t at = details.find("{package}"); at != std::string::npos) {
    details.replace(at, 9, (HookDir(42) / c.srpm_name).string());
  }
  EXPECT_EQ(Column(id, "hook_result"), c.result);
  EXPECT_EQ(Column(id, "status"), c.status);
  EXPECT_EQ(Column(id, "hook_details"), details);
}

const std::string kOld = "* Thu Jan 02 2020 Jane Doe <jane@example.org> - 0.9-1\n- old\n";
const std::string kNoEntry = "获取ChangeLog信息失败:未能获取到ChangeLog信息";

// The status "failed" covers two results: 未通过 for a changelog that is too old and 执行失败 for one
// that could not be read. In the full month name case "Mar" is accepted as the month, which leaves
// "ch 05 2024" where the layout wants a space; the expected message quotes just that rest.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, LifeCycle,
    ::testing::Values(
        LifeCase{"recent entry", Spec("%changelog\n" + Entry(Today())), "通过", "closed", "该包生命周期符合要求"},
        LifeCase{"old entry", Spec("%changelog\n" + kOld), "未通过", "failed",
                 "此包ChangeLog最新日期[2020-01-02]已超出最大生命周期（两年）"},
        LifeCase{"only the first entry counts (recent first)", Spec("%changelog\n" + Entry(Today()) + kOld), "通过",
                 "closed", "该包生命周期符合要求"},
        LifeCase{"only the first entry counts (old first)", Spec("%changelog\n" + kOld + Entry(Today())), "未通过",
                 "failed", "此包ChangeLog最新日期[2020-01-02]已超出最大生命周期（两年）"},
        LifeCase{"later malformed headers do not matter",
                 Spec("%changelog\n" + Entry(Today()) + "* garbage\n* Tue March 05 2024 A <a@b> - 1\n"), "通过",
                 "closed", "该包生命周期符合要求"},
        LifeCase{"sections after the changelog are read as body", Spec("%changelog\n%files\n/x\n" + kOld), "未通过",
                 "failed", "此包ChangeLog最新日期[2020-01-02]已超出最大生命周期（两年）"},
        LifeCase{"no %changelog", Spec("%files\n/x\n"), "执行失败", "failed", kNoEntry},
        LifeCase{"%changelog in capitals", Spec("%CHANGELOG\n" + kOld), "执行失败", "failed", kNoEntry},
        LifeCase{"no header after %changelog", Spec("%changelog\n- change\n"), "执行失败", "failed", kNoEntry},
        LifeCase{"full month name", Spec("%changelog\n* Tue March 05 2024 A B <a@b.c> - 1\n"), "执行失败", "failed",
                 "获取ChangeLog信息失败:解析日期[* Tue March 05 2024]出错：parsing time \"* Tue March 05 2024\" as \"* "
                 "Mon Jan _2 2006\": cannot parse \"ch 05 2024\" as \" \""},
        LifeCase{"no angle brackets", Spec("%changelog\n* Tue Mar 05 2024 A B a@b.c - 1\n"), "执行失败", "failed",
                 "获取ChangeLog信息失败:匹配日志标题[* Tue Mar 05 2024 A B a@b.c - 1]失败"},
        LifeCase{"spec missing", "", "执行失败", "failed",
                 "获取ChangeLog信息失败:获取软件包信息失败：open {spec}: no such file or directory", SpecKind::kNone},
        LifeCase{"spec is a symbolic link", Spec("%changelog\n" + Entry(Today())), "执行失败", "failed",
                 "获取ChangeLog信息失败:获取软件包信息失败：open {spec}: too many levels of symbolic links",
                 SpecKind::kSymlink},
        LifeCase{"spec is a pipe", "", "执行失败", "failed",
                 "获取ChangeLog信息失败:获取软件包信息失败：read {spec}: not a regular file", SpecKind::kFifo},
        LifeCase{"package header unreadable", Spec("%changelog\n" + Entry(Today())), "执行失败", "failed",
                 "获取ChangeLog信息失败:获取软件包信息失败：获取软件包信息失败, 软件包为：{package}", SpecKind::kFile,
                 "foo-1.0-1.src.rpm", true},
        LifeCase{"name too short for an unpack directory", "", "执行失败", "failed",
                 "获取ChangeLog信息失败:获取软件包信息失败：open : no such file or directory", SpecKind::kNone,
                 "src.rpm"}));

// The newest entry must be strictly newer than the same moment two years
// ago: the day two years back fails, the day after it passes.
TEST_F(LifeCycle, TwoYearBoundaryInLocalTime) {
  const char* old_tz = ::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned; old_tz itself is later only
  // tested for null.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  year_month_day back{Today()};
  // Keeps month and day and lowers the year, which may give a day that doesn't exist: 2024-02-29
  // becomes 2022-02-29, and the next line makes it 2022-03-01.
  back = (back.year() - years(2)) / back.month() / back.day();
  if (!back.ok()) back = back.year() / March / 1;  // 29 February rolls over
  const sys_days boundary{back};

  int64_t at = 0, after = 0;
  // A header has a date but no time, so it stands for midnight. At 15:00 today the limit is 15:00
  // on the boundary day: midnight of that day is too old, midnight of the next is not.
  Run(LifeCase{"boundary", Spec("%changelog\n" + Entry(boundary))}, at);
  // Both runs use hook 42, and the package copy would fail on the file left by the first.
  fs::remove_all(HookDir(42));
  Run(LifeCase{"after", Spec("%changelog\n" + Entry(boundary + days(1)))}, after);
  // An unset TZ and an empty one mean different things, so a variable that was not set is removed
  // again.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_EQ(Column(at, "hook_result"), "未通过");
  EXPECT_EQ(Column(at, "hook_details"),
            "此包ChangeLog最新日期[" + DayText(boundary) + "]已超出最大生命周期（两年）");
  EXPECT_EQ(Column(after, "hook_result"), "通过");
}

// The spec file read is the one the package header flags, not another
// <name>.spec the package carries as a source.
TEST_F(LifeCycle, ReadsTheHeadersSpecFileNotADecoy) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.spec_file_name = "zz-real.spec";
  spec.header_lines = {"Source1: foo.spec"};
  // Packs a recent foo.spec as an ordinary source, next to zz-real.spec, which is the package's
  // actual spec file.
  spec.extra_sources = {{"foo.spec", Spec("%changelog\n" + Entry(Today()))}};
  const fs::path srpm = testing::BuildSourceRpm(spec, root_ / "decoy");
  HookTaskList row = Row(43, "stock", "foo-1.0-1.src.rpm", "HookLifeCycleCheck");
  row.Status = kStatusRunning;
  const int64_t id = AddRow(row);
  row.Id = id;
  const HookParam param = prepareHookParam(row);
  fs::create_directories(HookDir(43) / "foo-1.0-1");
  fs::copy_file(srpm, param.FilePath);
  // The decoy would pass and the real spec below is too old, so the 2020-01-02 in the details
  // shows which of the two was read.
  testing::WriteFile(HookDir(43) / "foo-1.0-1" / "foo.spec", Spec("%changelog\n" + Entry(Today())));
  testing::WriteFile(HookDir(43) / "foo-1.0-1" / "zz-real.spec", Spec("%changelog\n" + kOld));
  CheckContext ctx("HookLifeCycleCheck", param, services_);
  HookLifeCycleCheck(param, ctx);
  Record(param, ctx.Outcome());
  EXPECT_EQ(Column(id, "hook_details"), "此包ChangeLog最新日期[2020-01-02]已超出最大生命周期（两年）");
}

}  // namespace
}  // namespace trel
