// The running pipeline end to end: the real feeder jobs at 1-second
// intervals, the task system with the service's step operations and the
// check table, the real database, rpmbuild and dpkg-source. Rows go from
// open to their verdict as the workflow system would see them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/step_operations.h"
#include "support/archive_craft.h"
#include "support/deb_builder.h"
#include "support/hook_fixture.h"
#include "pipeline/init_hook.h"
#include "pipeline/jobs.h"
#include "pipeline/scheduler.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EndToEnd : public testing::HookFixture {
 protected:
  void StartService() {
    checks_ = std::make_unique<CheckTable>(services_);
    HookServiceOptions options;
    options.step1_workers = 4;
    options.step2_workers = 8;
    options.tasks.retry_backoff_min = 500ms;
    options.tasks.retry_backoff_max = 1000ms;
    PrepareHookServices(services_, ServiceStepOperations(services_, *checks_), options);
    services_.koji_load->MarkMade();
    services_.tasks->Start();
    scheduler_ = std::make_unique<Scheduler>();
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookUnzipTask(services_); }));
    ASSERT_TRUE(scheduler_->Add("@every 1s", [this] { corn_task::HookDeliverTask(services_); }));
    scheduler_->Start();
  }

  void TearDown() override {
    if (scheduler_) scheduler_->Stop();
    if (services_.tasks) {
      services_.tasks->Stop();
      services_.tasks->Join();
    }
    HookFixture::TearDown();
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  bool Finished(int64_t id) {
    const std::string s = Column(id, "status");
    return s == "closed" || s == "failed";
  }

  bool AllFinished(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
      if (!Finished(id)) return false;
    }
    return true;
  }

  // Adds one row per check for the package of a workflow.
  std::vector<int64_t> AddChecks(int64_t xflow, const std::string& type, const std::string& name,
                                 const std::string& is_commerce = "") {
    std::vector<int64_t> ids;
    for (const char* check : {"HookSpecFileCheck", "HookSpecProfilesCheck", "HookSpecSudoCheck"}) {
      HookTaskList row = Row(xflow, type, name, check);
      row.IsCommerce = is_commerce;
      row.HookDetails = "untouched";
      ids.push_back(AddRow(row));
    }
    return ids;
  }

  struct Verdict {
    std::string result, status, details;
    bool operator==(const Verdict&) const = default;
  };
  Verdict VerdictOf(int64_t id) {
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }

  fs::path BuildSrpm(const testing::RpmSpec& spec, const std::string& subdir) {
    return testing::BuildSourceRpm(spec, root_ / "pkgs" / subdir);
  }

  // Files under the root outside the given workflows' directories and the
  // test's own package directory.
  std::vector<std::string> FilesOutsideWorkflows(const std::vector<int64_t>& xflows) {
    std::vector<fs::path> allowed = {root_ / "pkgs"};
    for (int64_t x : xflows) {
      for (const char* base : {"opt/files/trel/hook", "opt/files/trel/tmp/src", "opt/files/vardo/appendix/lectotype"}) {
        allowed.push_back(root_ / base / std::to_string(x));
      }
    }
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it->path()) != allowed.end()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), root_).string());
    }
    return out;
  }

  std::unique_ptr<CheckTable> checks_;
  std::unique_ptr<Scheduler> scheduler_;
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
           Column(unknown, "status") == "running";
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
  // The unknown check stays running, also after more feeder runs.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Column(unknown, "status"), "running");
  EXPECT_EQ(History(unknown), "open -> ready -> running");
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
