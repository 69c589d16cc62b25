// Hostile packages through the running service: a package's own %prep tries
// to change what the checks judge (its spec file, the tree they scan) or to
// fill the disk; the verdicts are those of the package as submitted.

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/unpack_limits.h"
#include "support/rpm_builder.h"
#include "support/running_service.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A changelog date as rpm writes it: "Mon Jan 05 2022" (the weekday is not
// looked at).
std::string ChangeLogDate(sys_days day) {
  const year_month_day d{day};
  return fmt::format("Mon {} {:02} {:04}", kMonthNames[static_cast<unsigned>(d.month()) - 1],
                     static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
}

testing::RpmSpec Foo(const std::string& prep, const std::string& sections) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.header_lines = {"URL: https://example.org/foo"};
  spec.source_files = {{"README", "hello\n"}, {"src/config.c", "const char* key = \"secret-finding\";\n"}};
  spec.prep = "%setup -q\n" + prep;
  spec.extra_sections = sections;
  return spec;
}

class HostilePreparation : public testing::RunningService {
 protected:
  void SetUp() override {
    RunningService::SetUp();
    saved_limits_ = CurrentUnpackLimits();
  }
  void TearDown() override {
    RunningService::TearDown();
    SetUnpackLimits(saved_limits_);
  }
  UnpackLimits saved_limits_;
};

TEST_F(HostilePreparation, PrepCannotChangeWhatTheChecksJudge) {
  const sys_days today = floor<days>(system_clock::now());
  const sys_days old = today - days(2 * 365 + 10);
  db_.Exec("insert into trel_sensitive (pattern, deleted_at) values ('secret-finding', null)");

  // Workflow 500: sudo in %post; %prep removes it from the spec it was given.
  AddXflow(500, "stock");
  Drop(BuildSrpm(Foo("sed -i /sudo/d %{_topdir}/foo.spec || true", "%post -p /bin/sh\nsudo true\n"), "sudo"), 500,
       "foo-1.0-1.src.rpm");
  const std::vector<int64_t> sudo = AddChecks(500, "stock", "foo-1.0-1.src.rpm", {"HookSpecSudoCheck"});
  // Workflow 501: a changelog past its lifetime; %prep moves its date to today.
  AddXflow(501, "stock");
  Drop(BuildSrpm(Foo(fmt::format("sed -i 's/{}/{}/' %{{_topdir}}/foo.spec || true", ChangeLogDate(old),
                                 ChangeLogDate(today)),
                     "%changelog\n* " + ChangeLogDate(old) + " Jane Doe <jane@example.org> - 1.0-1\n- Change.\n"),
                 "life"),
       501, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> life = AddChecks(501, "stock", "foo-1.0-1.src.rpm", {"HookLifeCycleCheck"});
  // Workflow 502: a finding in the tree %setup made; %prep adds an empty
  // directory beside it that sorts first.
  AddXflow(502, "stock");
  Drop(BuildSrpm(Foo("mkdir %{_builddir}/0000-empty", ""), "decoy"), 502, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> decoy = AddChecks(502, "stock", "foo-1.0-1.src.rpm", {"HookSensitiveCheck"});

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(sudo) && AllFinished(life) && AllFinished(decoy); }));

  EXPECT_EQ(VerdictOf(sudo[0]), (Verdict{"未通过", "failed", "post阶段安装卸载脚本存在sudo操作"}));
  const year_month_day o{old};
  EXPECT_EQ(VerdictOf(life[0]),
            (Verdict{"未通过", "failed",
                     fmt::format("此包ChangeLog最新日期[{:04}-{:02}-{:02}]已超出最大生命周期（两年）",
                                 static_cast<int>(o.year()), static_cast<unsigned>(o.month()),
                                 static_cast<unsigned>(o.day()))}));
  EXPECT_EQ(VerdictOf(decoy[0]), (Verdict{"未通过", "failed", "检测敏感词完成，存在1项异常"}));
  EXPECT_TRUE(fs::is_directory(HookDir(502) / "foo-1.0-1/BUILD/0000-empty"));  // it was there, and not read
}

TEST_F(HostilePreparation, PrepThatFillsTheDiskIsStoppedAndThePackageRefused) {
  SetUnpackLimits(UnpackLimits{.max_entries = 500});
  AddXflow(510, "stock");
  Drop(BuildSrpm(Foo("mkdir many && cd many && seq 3000 | xargs touch\nsleep 600", ""), "many"), 510,
       "foo-1.0-1.src.rpm");
  const std::vector<int64_t> many =
      AddChecks(510, "stock", "foo-1.0-1.src.rpm", {"HookSpecSudoCheck", "HookSensitiveCheck"});
  // A package beside it prepares as usual.
  AddXflow(511, "stock");
  Drop(BuildSrpm(Foo("", "%post -p /bin/sh\nsudo true\n"), "calm"), 511, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> calm = AddChecks(511, "stock", "foo-1.0-1.src.rpm", {"HookSpecSudoCheck"});

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(many) && AllFinished(calm); }));

  for (int64_t id : many) {
    EXPECT_EQ(VerdictOf(id), (Verdict{"未通过", "failed", "软件包内容不安全，已拒绝: BUILD: more than 500 entries"}));
    EXPECT_EQ(History(id), "open -> unzip -> failed");
  }
  EXPECT_FALSE(fs::exists(HookDir(510) / "foo-1.0-1"));
  EXPECT_EQ(VerdictOf(calm[0]), (Verdict{"未通过", "failed", "post阶段安装卸载脚本存在sudo操作"}));
}

}  // namespace
}  // namespace trel
