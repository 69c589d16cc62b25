// The running pipeline end to end: the real feeder jobs at 1-second
// intervals, the task system with the service's step operations and the
// check table, the real database, rpmbuild and dpkg-source. Rows go from
// open to their verdict as the workflow system would see them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/archive_craft.h"
#include "support/deb_builder.h"
#include "support/rpm_builder.h"
#include "support/running_service.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EndToEnd : public testing::RunningService {
 protected:
  // Adds one row per spec check for the package of a workflow.
  std::vector<int64_t> AddChecks(int64_t xflow, const std::string& type, const std::string& name,
                                 const std::string& is_commerce = "") {
    return RunningService::AddChecks(xflow, type, name,
                                     {"HookSpecFileCheck", "HookSpecProfilesCheck", "HookSpecSudoCheck"}, is_commerce);
  }
};

testing::RpmSpec FooSpec(const std::string& scripts) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.header_lines = {"URL: https://example.org/foo"};
  spec.source_files = {{"README", "hello\n"}};
  spec.extra_sections = scripts;
  return spec;
}

TEST_F(EndToEnd, SourceRpmGoesFromOpenToItsVerdicts) {
  // Workflow 100: %pre changes a mode to 0755, %post writes under /etc/profile.d.
  AddXflow(100, "stock");
  Drop(BuildSrpm(FooSpec("%pre \nchmod 0755 /usr/bin/foo\n%post -p /bin/sh\necho x >> /etc/profile.d/foo.sh\n"),
                 "bad"),
       100, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> bad = AddChecks(100, "stock", "foo-1.0-1.src.rpm");
  // Workflow 101: clean scripts.
  AddXflow(101, "stock");
  Drop(BuildSrpm(FooSpec("%post -p /bin/sh\necho installed\n"), "good"), 101, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> good = AddChecks(101, "stock", "foo-1.0-1.src.rpm");

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(bad) && AllFinished(good); }));

  EXPECT_EQ(VerdictOf(bad[0]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(bad[1]), (Verdict{"未通过", "failed", "安装卸载脚本存在修改profile操作"}));
  EXPECT_EQ(VerdictOf(bad[2]), (Verdict{"未通过", "failed", "pre阶段安装卸载脚本存在sudo操作"}));
  EXPECT_EQ(VerdictOf(good[0]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(good[1]), (Verdict{"通过", "closed", "安装卸载脚本不存在修改profile操作"}));
  EXPECT_EQ(VerdictOf(good[2]), (Verdict{"通过", "closed", "安装卸载脚本不存在sudo操作"}));
  for (int64_t id : bad) EXPECT_EQ(History(id), "open -> unzip -> ready -> running -> " + Column(id, "status"));
  for (int64_t id : good) EXPECT_EQ(History(id), "open -> unzip -> ready -> running -> closed");
  EXPECT_TRUE(fs::is_directory(HookDir(100) / "foo-1.0-1" / "BUILD" / "foo-1.0"));
}

TEST_F(EndToEnd, TheHeadersSpecFileIsPreparedAndCheckedNotADecoy) {
  // The real spec is zz-real.spec (sudo in %post); the package also ships a
  // harmless foo.spec as an extra source. Preparation and the checks both use
  // the file the header flags as the spec file.
  testing::RpmSpec spec = FooSpec("%post -p /bin/sh\nsudo true\n");
  spec.spec_file_name = "zz-real.spec";
  spec.header_lines.push_back("Source1: foo.spec");
  spec.extra_sources = {{"foo.spec", "Name: foo\n%post\necho harmless\n"}};
  AddXflow(110, "stock");
  Drop(BuildSrpm(spec, "decoy"), 110, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> ids = AddChecks(110, "stock", "foo-1.0-1.src.rpm");

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }));
  EXPECT_EQ(VerdictOf(ids[2]), (Verdict{"未通过", "failed", "post阶段安装卸载脚本存在sudo操作"}));
  // rpmbuild -bp ran the real spec: its %setup made the tree.
  EXPECT_TRUE(fs::is_directory(HookDir(110) / "foo-1.0-1" / "BUILD" / "foo-1.0"));
}

TEST_F(EndToEnd, OtherPackageKindsAndWorkflowTypes) {
  // A binary RPM.
  AddXflow(200, "stock");
  Drop(testing::BuildBinaryRpm(FooSpec(""), root_ / "pkgs" / "bin"), 200, "foo-1.0-1.noarch.rpm");
  const std::vector<int64_t> binary = AddChecks(200, "stock", "foo-1.0-1.noarch.rpm");
  // A tagbuild row: nothing is prepared.
  AddXflow(201, "tagbuild");
  const std::vector<int64_t> tagbuild = AddChecks(201, "tagbuild", "foo-1.0-1.src.rpm");
  // A Debian source package built with dpkg-source -b, not commercial.
  AddXflow(202, "stock");
  testing::BuildDebianSource("bar", "2.0", root_ / "opt/files/vardo/appendix/lectotype/202");
  const std::vector<int64_t> debian = AddChecks(202, "stock", "bar-1:2.0-3.deb");
  // A commercial row.
  AddXflow(203, "stock");
  Drop(BuildSrpm(FooSpec(""), "commerce"), 203, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> commerce = AddChecks(203, "stock", "foo-1.0-1.src.rpm", "1");
  // An unknown hook id.
  AddXflow(204, "tagbuild");
  const int64_t unknown = AddRow(Row(204, "tagbuild", "foo-1.0-1.src.rpm", "HookNoSuchCheck"));

  StartService();
  ASSERT_TRUE(WaitUntil([&] {
    return AllFinished(binary) && AllFinished(tagbuild) && AllFinished(debian) && AllFinished(commerce) &&
           Column(unknown, "status") == "failed";
  }));

  EXPECT_EQ(VerdictOf(binary[0]), (Verdict{"未通过", "failed", "foo 不是srpm包，无spec文件"}));
  EXPECT_EQ(History(binary[0]), "open -> unzip -> ready -> running -> failed");
  EXPECT_EQ(History(tagbuild[0]), "open -> ready -> running -> failed");
  EXPECT_EQ(VerdictOf(tagbuild[2]), (Verdict{"未通过", "failed", "foo-1.0-1.src.rpm软件包名称获取失败"}));
  EXPECT_FALSE(fs::exists(HookDir(201)));
  EXPECT_EQ(VerdictOf(debian[0]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(debian[2]), (Verdict{"未通过", "failed", "bar-1:2.0-3.deb软件包名称获取失败"}));
  EXPECT_TRUE(fs::is_regular_file(HookDir(202) / "bar-2.0-3" / "BUILD" / "bar-2.0-3" / "debian" / "control"));
  EXPECT_EQ(VerdictOf(commerce[0]), (Verdict{"通过", "closed", "商业软件选型二进制包不进行SPEC文件检测"}));
  EXPECT_EQ(VerdictOf(commerce[2]), (Verdict{"通过", "closed", "安装卸载脚本不存在sudo操作"}));
  EXPECT_TRUE(fs::is_regular_file(HookDir(203) / "foo-1.0-1.src.rpm"));
  // No run can judge an unknown check: its row ends at once, and no feeder
  // run takes it again.
  EXPECT_EQ(VerdictOf(unknown), (Verdict{"执行失败", "failed", "no such check: HookNoSuchCheck"}));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(History(unknown), "open -> ready -> running -> failed");
}

TEST_F(EndToEnd, MissingSourceFileFailsThenIsRetried) {
  AddXflow(205, "stock");
  const std::vector<int64_t> ids = AddChecks(205, "stock", "foo-1.0-1.src.rpm");
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return Column(ids[0], "status") == "failed"; }, 30s));
  EXPECT_FALSE(fs::exists(HookDir(205) / "foo-1.0-1.src.rpm"));

  // The workflow system drops the file late: the next attempt prepares it.
  Drop(BuildSrpm(FooSpec(""), "late"), 205, "foo-1.0-1.src.rpm");
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids) && Column(ids[0], "hook_result") != ""; }));
  EXPECT_EQ(VerdictOf(ids[2]), (Verdict{"通过", "closed", "安装卸载脚本不存在sudo操作"}));
  const std::string history = History(ids[2]);
  EXPECT_EQ(history.rfind("open -> failed", 0), 0u) << history;
  EXPECT_NE(history.find("-> unzip -> ready -> running -> closed"), std::string::npos) << history;
}

TEST_F(EndToEnd, BadInputGetsClearVerdictsAndStaysInItsDirectories) {
  using testing::Member;
  // A garbage file named .src.rpm.
  AddXflow(300, "stock");
  const fs::path garbage = root_ / "pkgs" / "garbage";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage) << "this is no package\n";
  Drop(garbage, 300, "junk-1.0-1.src.rpm");
  const std::vector<int64_t> junk = AddChecks(300, "stock", "junk-1.0-1.src.rpm");
  // A spec file with a 70,000-byte line (in a package whose header is sound).
  AddXflow(301, "stock");
  const fs::path long_line = root_ / "pkgs" / "long.src.rpm";
  testing::CraftRpmWithPayload(
      BuildSrpm(FooSpec(""), "long"),
      {{"foo.spec", Member::kFile, "Name: foo\n%pre \n# " + std::string(70000, 'x') + "\nsudo true\n"}}, long_line);
  Drop(long_line, 301, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> longs = AddChecks(301, "stock", "foo-1.0-1.src.rpm");
  // A name holding ../ (the workflow system dropped the file by its last element).
  AddXflow(302, "stock");
  Drop(BuildSrpm(FooSpec("%pre \nsudo true\n"), "dotdot"), 302, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> dotdot = AddChecks(302, "stock", "../../../../foo-1.0-1.src.rpm");
  // A %prep that leaves BUILD empty.
  AddXflow(303, "stock");
  testing::RpmSpec empty_build = FooSpec("");
  empty_build.prep = "true";
  Drop(BuildSrpm(empty_build, "empty"), 303, "foo-1.0-1.src.rpm");
  const std::vector<int64_t> empty = AddChecks(303, "stock", "foo-1.0-1.src.rpm");

  StartService();
  ASSERT_TRUE(WaitUntil(
      [&] { return AllFinished(junk) && AllFinished(longs) && AllFinished(dotdot) && AllFinished(empty); }));

  EXPECT_EQ(VerdictOf(junk[0]), (Verdict{"未通过", "failed", " spec文件不符合规范"}));
  EXPECT_EQ(VerdictOf(junk[1]), (Verdict{"未通过", "failed", "junk-1.0-1.src.rpm软件包名称获取失败"}));
  EXPECT_EQ(VerdictOf(longs[1]), (Verdict{"未通过", "failed", "foo-1.0-1.src.rpm软件包SPEC文件处理失败"}));
  EXPECT_EQ(VerdictOf(longs[2]), (Verdict{"未通过", "failed", "foo-1.0-1.src.rpm软件包SPEC文件打开失败"}));
  EXPECT_EQ(VerdictOf(dotdot[0]), (Verdict{"通过", "closed", "untouched"}));
  EXPECT_EQ(VerdictOf(dotdot[2]), (Verdict{"未通过", "failed", "pre阶段安装卸载脚本存在sudo操作"}));
  EXPECT_TRUE(fs::is_regular_file(HookDir(302) / "foo-1.0-1.src.rpm"));
  EXPECT_TRUE(fs::is_directory(HookDir(303) / "foo-1.0-1" / "BUILD"));
  EXPECT_TRUE(fs::is_empty(HookDir(303) / "foo-1.0-1" / "BUILD"));
  EXPECT_EQ(VerdictOf(empty[2]), (Verdict{"通过", "closed", "安装卸载脚本不存在sudo操作"}));
  EXPECT_EQ(FilesOutsideWorkflows({300, 301, 302, 303}), std::vector<std::string>{});
}

}  // namespace
}  // namespace trel
