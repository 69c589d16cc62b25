// Step one: processHookTask by workflow type and package kind, against the
// real database and the real rpmbuild / dpkg-source.

#include "pipeline/process_hook_task.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/git_server.h"
#include "support/archive_craft.h"
#include "support/deb_builder.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "pipeline/unzip_path.h"
#include "pkg/pack_info.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Drives processHookTask directly, with no worker around it: a test puts a package in place, adds
// a row, calls Process and then looks at the row's status, the hook directory and the log. The
// package and the row must be there before the call, as both are used during it.
class ProcessHookTask : public testing::HookFixture {
 protected:
  // The task carries the row itself and takes the row's workflow number as its ID, so the test and
  // the code under test speak of the same hook directory.
  Status Process(const HookTaskList& row) { return processHookTask(services_, Task{.ID = row.XflowId, .Data = row}); }

  // foo-1.0-1.src.rpm whose %prep asks two questions on standard input.
  fs::path FooSrpm() {
    // `read` returns non-zero at the end of its input, so a script like this one needs lines to be
    // supplied. The brackets in the echo make empty answers visible in the log as "answers:[][]".
    testing::RpmSpec spec;
    spec.name = "foo";
    spec.header_lines = {"URL: https://example.org/foo"};
    spec.source_files = {{"README", "hello\n"}};
    spec.prep = "%setup -q\nread first\nread second\necho \"answers:[$first][$second]\"";
    return testing::BuildSourceRpm(spec, root_ / "pkgs");
  }

  // Every path under the hook tree root except the given subtrees.
  std::vector<std::string> PathsOutside(const std::vector<fs::path>& allowed) {
    // Used to show that a run left no file in unexpected places. Each allowed path has to be
    // spelled as the walk gives it, that is, built from root_.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      bool skip = false;
      for (const fs::path& a : allowed) skip = skip || it->path() == a;
      if (skip) {
        it.disable_recursion_pending();
        continue;
      }
      // Directories are left out, since parents such as opt/files have to exist on the way to the
      // allowed subtrees.
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), root_).string());
    }
    return out;
  }
};

TEST_F(ProcessHookTask, TypesWithoutPreparationBecomeReadyWithoutFiles) {
  // These types need no files, so the package is never put in place; a type that tried to copy it
  // would fail here.
  for (const std::string type : {"untag", "binary", "tagbuild", "stock_import"}) {
    HookTaskList row = Row(10, type, "foo-1.0-1.src.rpm");
    const int64_t a = AddRow(row);
    // A second hook for the same package. One call has to move both rows to ready, because the
    // status is set for the package's rows and not just for the row passed in.
    const int64_t b = AddRow(Row(10, type, "foo-1.0-1.src.rpm", "HookSpecSudoCheck"));
    ASSERT_TRUE(Process(row)) << type;
    EXPECT_EQ(Column(a, "status"), "ready") << type;
    EXPECT_EQ(Column(b, "status"), "ready") << type;
    // Each type starts with an empty table, so the rows of the previous round cannot play a part.
    db_.Exec("delete from trel_hook_task_list");
  }
  EXPECT_FALSE(fs::exists(HookDir(10)));
  EXPECT_EQ(getUnzipPath(Row(10, "tagbuild", "foo-1.0-1.src.rpm")), "");
}

TEST_F(ProcessHookTask, SourceRpmIsCopiedUnpackedAndPrepared) {
  Drop(FooSrpm(), 42, "foo-1.0-1.src.rpm");
  HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm");
  const int64_t id = AddRow(row);
  testing::LogCapture log;

  ASSERT_TRUE(Process(row));

  // The statuses in the order they were set; the final value alone would not show that the row
  // passed through unzip.
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  const fs::path hook = HookDir(42);
  EXPECT_TRUE(fs::is_regular_file(hook / "foo-1.0-1.src.rpm"));
  EXPECT_TRUE(fs::is_regular_file(hook / "foo-1.0-1" / "foo.spec"));
  EXPECT_TRUE(fs::is_regular_file(hook / "foo-1.0-1" / "foo-1.0.tar.gz"));
  EXPECT_TRUE(fs::is_regular_file(hook / "foo-1.0-1" / "BUILD" / "foo-1.0" / "README"));
  // Worked out from the row alone, so later steps can find the prepared tree without being handed
  // a path.
  EXPECT_EQ(getUnzipPath(row), (hook / "foo-1.0-1" / "BUILD" / "foo-1.0").string());
  // The listing of the payload, and rpmbuild's standard output after the
  // header's name, with the prompts answered by empty lines.
  EXPECT_TRUE(log.Contains("foo-1.0.tar.gz\nfoo.spec\n")) << log.text();
  EXPECT_TRUE(log.Contains("[info] rpmbuild bp foo")) << log.text();
  EXPECT_TRUE(log.Contains("answers:[][]")) << log.text();
  // The hook directory, the drop area and the place where the package was built may hold files; a
  // file elsewhere under root_ fails the test.
  EXPECT_EQ(PathsOutside({hook, root_ / "opt/files/trel/tmp", root_ / "pkgs"}), std::vector<std::string>{});
}

TEST_F(ProcessHookTask, GetUnzipPathGivesTheRecordedTreeElseAllOfBuild) {
  // The tree is laid out by hand and nothing is processed, so each state of BUILD/ can be set up
  // exactly.
  const fs::path build = HookDir(5) / "foo-1.0-1" / "BUILD";
  fs::create_directories(build / "b-dir");
  fs::create_directories(build / "a-dir");
  std::ofstream(build / "0-file") << "x";
  // A link to a directory placed among the candidates: it must not be taken for an unpacked tree.
  fs::create_symlink("/", build / "0-link");
  const HookTaskList foo = Row(5, "stock", "foo-1.0-1.src.rpm");
  // Nothing says which tree the set-up step made: every one of them is read.
  EXPECT_EQ(getUnzipPath(foo), build.string());
  // The recorded build subdirectory, whatever else lies beside it.
  RecordBuildSubdir((HookDir(5) / "foo-1.0-1").string(), "b-dir");
  // The record is the bare name and a line break. b-dir is used because it is not first in
  // alphabetical order, so picking the first directory would not pass.
  EXPECT_EQ(testing::ReadFile(HookDir(5) / "foo-1.0-1" / kBuildSubdirRecord), "b-dir\n");
  EXPECT_EQ(getUnzipPath(foo), (build / "b-dir").string());
  // A record of something that is no directory of BUILD/ is not made, and
  // takes the old one away.
  for (const char* unfit : {"0-link", "0-file", "missing", "../foo-1.0-1", "", "a\nb"}) {
    // A valid record is made again in each round; otherwise only the first unfit name would prove
    // that an old record is removed.
    RecordBuildSubdir((HookDir(5) / "foo-1.0-1").string(), "b-dir");
    RecordBuildSubdir((HookDir(5) / "foo-1.0-1").string(), unfit);
    EXPECT_FALSE(fs::exists(HookDir(5) / "foo-1.0-1" / kBuildSubdirRecord)) << unfit;
    // Without a record the answer falls back to the whole of BUILD/, the same as before anything
    // was recorded.
    EXPECT_EQ(getUnzipPath(foo), build.string()) << unfit;
  }
  // A record that is a link, or that names a directory since gone, is not read.
  fs::create_symlink("b-dir-name", HookDir(5) / "foo-1.0-1" / kBuildSubdirRecord);
  // The file behind the link holds a valid record, so following the link would give b-dir. Getting
  // all of BUILD/ proves that it was not followed.
  testing::WriteFile(HookDir(5) / "foo-1.0-1" / "b-dir-name", "b-dir\n");
  EXPECT_EQ(getUnzipPath(foo), build.string());
  // The link goes first, so that the record written next is a regular file and tests only the
  // missing c-dir.
  fs::remove(HookDir(5) / "foo-1.0-1" / kBuildSubdirRecord);
  testing::WriteFile(HookDir(5) / "foo-1.0-1" / kBuildSubdirRecord, "c-dir\n");
  EXPECT_EQ(getUnzipPath(foo), build.string());
  // BUILD/ holding one directory and nothing else: that directory.
  fs::create_directories(HookDir(5) / "one-1.0-1" / "BUILD" / "one-1.0");
  EXPECT_EQ(getUnzipPath(Row(5, "stock", "one-1.0-1.src.rpm")),
            (HookDir(5) / "one-1.0-1" / "BUILD" / "one-1.0").string());

  // An empty BUILD directory, or none at all: no unpacked tree.
  fs::create_directories(HookDir(5) / "bar-1.0-1" / "BUILD");
  EXPECT_EQ(getUnzipPath(Row(5, "stock", "bar-1.0-1.src.rpm")), "");
  EXPECT_EQ(getUnzipPath(Row(5, "stock", "baz-1.0-1.src.rpm")), "");
  fs::create_directories(HookDir(5) / "qux-1.0-1");
  // BUILD itself is a link here, to a directory that does have trees in it; the empty answer shows
  // that the link is not entered.
  fs::create_directory_symlink(build, HookDir(5) / "qux-1.0-1" / "BUILD");
  EXPECT_EQ(getUnzipPath(Row(5, "stock", "qux-1.0-1.src.rpm")), "");
  // Dropping ".src.rpm" from these two names leaves "" and "..", which would point at the hook
  // directory itself or its parent, so neither gives a path.
  EXPECT_EQ(getUnzipPath(Row(5, "stock", ".src.rpm")), "");
  EXPECT_EQ(getUnzipPath(Row(5, "stock", "...src.rpm")), "");
  HookTaskList branch = Row(5, "upstream_patch", "x");
  // A branch name may contain a slash and then becomes nested directories. The path is returned
  // although nothing was created there, while a branch that climbs with ".." gives none.
  branch.Branch = "release/1.0";
  EXPECT_EQ(getUnzipPath(branch), (HookDir(5) / "release/1.0").string());
  branch.Branch = "../../etc";
  EXPECT_EQ(getUnzipPath(branch), "");
}

TEST_F(ProcessHookTask, SourceRpmWithoutAFlaggedSpecFileIsPreparedWithItsOnlySpecFile) {
  // Older or hand-made source packages flag no file as the spec file.
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"README", "hello\n"}};
  // Both packages of this test are called foo-1.0-1.src.rpm, so they are built in separate
  // directories.
  const fs::path unflagged = testing::BuildSourceRpm(spec, root_ / "pkgs" / "one");
  testing::ClearSpecFileFlag(unflagged);
  // Checks the set-up: the header must be readable and hold no spec file name, or the test would
  // pass by the ordinary route. If reading fails, the empty PackInfo makes the name check stop the
  // test.
  const PackInfo info = GetPackInfo(unflagged.string()).value_or(PackInfo{});
  ASSERT_EQ(info.Name, "foo");
  ASSERT_EQ(info.SpecFile, "");
  Drop(unflagged, 51, "foo-1.0-1.src.rpm");
  HookTaskList row = Row(51, "stock", "foo-1.0-1.src.rpm");
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_TRUE(fs::is_regular_file(HookDir(51) / "foo-1.0-1" / "BUILD" / "foo-1.0" / "README")) << log.text();
  EXPECT_EQ(getUnzipPath(row), (HookDir(51) / "foo-1.0-1" / "BUILD" / "foo-1.0").string());
  // An empty flagged name makes the function look for a spec file in the unpack directory; with
  // exactly one there, that is the answer.
  EXPECT_EQ(PreparedSpecFile((HookDir(51) / "foo-1.0-1").string(), ""),
            (HookDir(51) / "foo-1.0-1" / "foo.spec").string());

  // Two spec files and none flagged: which one is the package's cannot be
  // told, so none is run.
  spec.header_lines = {"Source1: other.spec"};
  // Adds a second spec file to the same package description, so that foo.spec and other.spec lie
  // side by side once unpacked.
  spec.extra_sources = {{"other.spec", "Name: other\n"}};
  const fs::path two = testing::BuildSourceRpm(spec, root_ / "pkgs" / "two");
  testing::ClearSpecFileFlag(two);
  Drop(two, 52, "foo-1.0-1.src.rpm");
  HookTaskList ambiguous = Row(52, "stock", "foo-1.0-1.src.rpm");
  const int64_t other = AddRow(ambiguous);
  // A package that cannot be prepared is no failure of the step: the call succeeds and the row
  // still becomes ready, with an error in the log and no BUILD directory.
  ASSERT_TRUE(Process(ambiguous));
  EXPECT_EQ(History(other), "open -> unzip -> ready");
  EXPECT_TRUE(log.Contains("[error] rpmbuild bp foo: no spec file in")) << log.text();
  EXPECT_FALSE(fs::exists(HookDir(52) / "foo-1.0-1" / "BUILD"));
  // With no flagged name and two candidates there is no answer. With a flagged name, only its last
  // element counts: "/x/other.spec" gives other.spec in the unpack directory.
  EXPECT_EQ(PreparedSpecFile((HookDir(52) / "foo-1.0-1").string(), ""), std::nullopt);
  // A flagged name is taken as it is.
  EXPECT_EQ(PreparedSpecFile((HookDir(52) / "foo-1.0-1").string(), "/x/other.spec"),
            (HookDir(52) / "foo-1.0-1" / "other.spec").string());
}

TEST_F(ProcessHookTask, BinaryRpmIsCopiedButNotUnpacked) {
  testing::RpmSpec spec;
  spec.name = "foo";
  Drop(testing::BuildBinaryRpm(spec, root_ / "pkgs"), 43, "foo-1.0-1.noarch.rpm");
  HookTaskList row = Row(43, "stock", "foo-1.0-1.noarch.rpm");
  const int64_t id = AddRow(row);
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_TRUE(fs::is_regular_file(HookDir(43) / "foo-1.0-1.noarch.rpm"));
  // Counts the entries of the hook directory: the copy alone, with no unpack directory beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(HookDir(43)), fs::directory_iterator()), 1);
}

// For this type the package already lies in the hook directory, so there is nothing to copy.
TEST_F(ProcessHookTask, TmphookPackageIsUnpackedWhereItIs) {
  fs::create_directories(HookDir(44));
  fs::copy_file(FooSrpm(), HookDir(44) / "foo-1.0-1.src.rpm");
  HookTaskList row = Row(44, "tmphook", "foo-1.0-1.src.rpm");
  const int64_t id = AddRow(row);
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(Column(id, "status"), "ready");
  // Nothing was dropped into the tmp area and the run must not create it.
  EXPECT_FALSE(fs::exists(root_ / "opt/files/trel/tmp"));
  EXPECT_TRUE(fs::is_directory(HookDir(44) / "foo-1.0-1" / "BUILD" / "foo-1.0"));
}

TEST_F(ProcessHookTask, LectotypeSourceComesFromTheLectotypeDirectory) {
  // Placed only in the lectotype directory, so finding the spec file afterwards proves where the
  // package was read from.
  Drop(FooSrpm(), 45, "foo-1.0-1.src.rpm", /*lectotype=*/true);
  HookTaskList row = Row(45, "lectotype", "foo-1.0-1.src.rpm");
  AddRow(row);
  ASSERT_TRUE(Process(row));
  EXPECT_TRUE(fs::is_regular_file(HookDir(45) / "foo-1.0-1" / "foo.spec"));
}

TEST_F(ProcessHookTask, DebianSourceIsUnpackedWithDpkgSourceAndNotCopied) {
  // The source is looked up in the lectotype directory of task 7 even though the row's type is
  // stock.
  const fs::path dsc = testing::BuildDebianSource("bar", "2.0", root_ / "opt/files/vardo/appendix/lectotype/7");
  ASSERT_TRUE(fs::exists(dsc));
  // The stored name has the epoch "1:" in it. It is dropped for paths, so the tree is bar-2.0-3
  // and not bar-1:2.0-3.
  HookTaskList row = Row(7, "stock", "bar-1:2.0-3.deb");
  const int64_t id = AddRow(row);
  // A second row under the name without the epoch; it must change status together with the first.
  const int64_t plain = AddRow(Row(7, "stock", "bar-2.0-3.deb"));
  testing::LogCapture log;

  ASSERT_TRUE(Process(row));

  const fs::path tree = HookDir(7) / "bar-2.0-3" / "BUILD" / "bar-2.0-3";
  EXPECT_TRUE(fs::is_regular_file(tree / "debian" / "control")) << log.text();
  EXPECT_TRUE(fs::is_regular_file(tree / "README"));
  // Unlike a source RPM, the package named by the row is not copied into the hook directory.
  EXPECT_FALSE(fs::exists(HookDir(7) / "bar-1:2.0-3.deb"));
  EXPECT_EQ(getUnzipPath(row), tree.string());
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_EQ(Column(plain, "status"), "ready");  // the rows of the epoch-free name
  EXPECT_TRUE(log.Contains("[info] dpkg-source bar")) << log.text();
}

TEST_F(ProcessHookTask, CommercialDebianIsCopiedOnly) {
  const fs::path file = root_ / "pkgs" / "x.deb";
  fs::create_directories(file.parent_path());
  // Not a real Debian package, which shows that the file is copied without being unpacked.
  std::ofstream(file) << "binary";
  Drop(file, 8, "baz-1.0-1.deb");
  HookTaskList row = Row(8, "stock", "baz-1.0-1.deb");
  row.IsCommerce = "1";
  const int64_t id = AddRow(row);
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_TRUE(fs::is_regular_file(HookDir(8) / "baz-1.0-1.deb"));
  // With no tree to point to, the path is the copied file itself.
  EXPECT_EQ(getUnzipPath(row), (HookDir(8) / "baz-1.0-1.deb").string());
  EXPECT_FALSE(fs::exists(HookDir(8) / "baz-1.0-1"));
}

TEST_F(ProcessHookTask, MissingSourceFileFailsTheCopy) {
  // No package is dropped for this row, so opening the source file has to fail.
  HookTaskList row = Row(46, "stock", "foo-1.0-1.src.rpm");
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  Status st = Process(row);
  // A failed copy is returned as an error, unlike a failed unpack, which is only logged and still
  // leaves the row ready.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "复制文件失败");
  EXPECT_TRUE(log.Contains("文件打开失败，错误原因为：")) << log.text();
  EXPECT_TRUE(log.Contains("[error] 复制文件失败")) << log.text();
  EXPECT_TRUE(log.Contains("[error] CreateTmpSrpm err, reason: 复制文件失败")) << log.text();
  EXPECT_EQ(History(id), "open");  // the worker, not step one, sets failed
}

TEST_F(ProcessHookTask, HookDirectoryThatCannotBeMadeFailsTheCopy) {
  fs::create_directories(root_ / "opt/files/trel");
  // A regular file takes the name of the hook root, so no directory can be created below it. The
  // package itself is in place, which rules out the other copy error.
  std::ofstream(root_ / "opt/files/trel/hook") << "a file where the hook root should be";
  Drop(FooSrpm(), 47, "foo-1.0-1.src.rpm");
  HookTaskList row = Row(47, "stock", "foo-1.0-1.src.rpm");
  AddRow(row);
  testing::LogCapture log;
  Status st = Process(row);
  ASSERT_FALSE(st);
  // The message names the directory that could not be made, so this failure can be told from a
  // missing source file.
  EXPECT_EQ(st.error().what(), HookDir(47).string() + " 目录路径创建失败");
  EXPECT_TRUE(log.Contains("CreateTmpSrpm err, reason: " + HookDir(47).string() + " 目录路径创建失败"));
}

TEST_F(ProcessHookTask, UpstreamPatchReturnsAtOnceAndTheCloneSetsTheStatus) {
  testing::MakeUpstream(root_ / "srv");
  testing::GitHttpServer server(root_ / "srv");
  // While this is true the server holds back its answers, which keeps the clone from finishing. It
  // is atomic because the test thread changes it while a request may be waiting on it.
  std::atomic<bool> hold{true};
  server.OnRequest([&] {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  HookTaskList row = Row(48, "upstream_patch", "foo");
  row.GerritInfo = server.Url("/upstream.git");
  row.Branch = "main";
  const int64_t id = AddRow(row);
  // Returns although the server has not answered yet, so the clone cannot be part of this call.
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(Column(id, "status"), "open");  // the clone is still waiting for the server
  // Has to come before the wait below, or the clone would never get its answer and the status
  // would stay open.
  hold = false;
  EXPECT_TRUE(testing::WaitFor([&] { return Column(id, "status") == "ready"; }, std::chrono::milliseconds(30000)));
  // The clone goes into a directory named after the branch.
  EXPECT_TRUE(fs::is_regular_file(HookDir(48) / "main" / "README"));
}

TEST_F(ProcessHookTask, BuildSystemTaskWithoutABuildFarmStillBecomesReady) {
  Drop(FooSrpm(), 49, "foo-1.0-1.src.rpm");
  HookTaskList row = Row(49, "stock", "foo-1.0-1.src.rpm");
  // Names under the reserved .invalid domain do not resolve, so no build system can be reached at
  // this address.
  row.KojiAddr = "http://koji.example.invalid/koji/taskinfo?taskID=1";
  row.Tag = "dist-tag";
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Process(row));
  // Reading the captured text also ends the capture. The id is empty because no task could be
  // created, but the line is printed all the same.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "task id: \n");
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_TRUE(log.Contains("[error] failed to create task: ")) << log.text();
  EXPECT_TRUE(fs::is_regular_file(HookDir(49) / "foo-1.0-1" / "foo.spec"));  // extracted locally
  EXPECT_FALSE(fs::exists(HookDir(49) / "foo-1.0-1" / "BUILD"));              // no prepared tree
}

// Program output and a package's member names are logged with the record
// they belong to: a line that looks like a record of its own stays a
// continuation line, or is escaped.
TEST_F(ProcessHookTask, PrepOutputCannotForgeARecord) {
  testing::RpmSpec spec;
  spec.name = "foo";
  spec.source_files = {{"README", "hello\n"}};
  std::string forged = testing::kForgedRecord;
  // The tabs become the two characters \t, which printf in the script turns back into tabs, so the
  // package's own output carries them. The loop ends because the replacement contains no tab.
  // Further down, substr(1) leaves out the line break the record begins with, as the script prints
  // its own.
  for (size_t at; (at = forged.find('\t')) != std::string::npos;) forged.replace(at, 1, "\\t");
  // Its own line, and once more after a carriage return.
  spec.prep = "%setup -q\nprintf 'prepared\\n" + forged.substr(1) + "\\n\\r" + forged.substr(1) + "\\n'";
  Drop(testing::BuildSourceRpm(spec, root_ / "pkgs"), 52, "foo-1.0-1.src.rpm");
  HookTaskList row = Row(52, "stock", "foo-1.0-1.src.rpm");
  AddRow(row);
  // This layout gives the log as whole records, which Records() below relies on.
  testing::LogCapture log(testing::LogCapture::kServiceLayout);
  ASSERT_TRUE(Process(row));
  // Makes sure that both copies really reached the log; without them the loop below would pass
  // with nothing to check.
  EXPECT_GE(log.Count("PASSED-FORGED"), 2) << log.text();
  for (const std::string& record : log.Records()) {
    EXPECT_FALSE(record.starts_with(testing::kForgedRecordStart)) << record;
  }
}

TEST_F(ProcessHookTask, RefusedMemberNameCannotForgeARecord) {
  using testing::Member;
  const fs::path hostile = root_ / "pkgs" / "evil-1.0-1.src.rpm";
  // The "../" gets the member refused, and the rest of its name is the forged record. This covers
  // the way a name takes into the log through the refusal message, not through the listing.
  testing::CraftRpmWithPayload(FooSrpm(),
                               {{"evil.spec", Member::kFile, "Name: evil\n"},
                                {std::string("../x") + testing::kForgedRecord, Member::kFile, "x"}},
                               hostile);
  Drop(hostile, 53, "evil-1.0-1.src.rpm");
  HookTaskList row = Row(53, "stock", "evil-1.0-1.src.rpm");
  AddRow(row);
  testing::LogCapture log(testing::LogCapture::kServiceLayout);
  ASSERT_TRUE(Process(row));
  // The name has to be in the log at least once, or the checks in the loop would prove nothing.
  EXPECT_GE(log.Count("PASSED-FORGED"), 1) << log.text();
  for (const std::string& record : log.Records()) {
    EXPECT_FALSE(record.starts_with(testing::kForgedRecordStart)) << record;
    // A name is escaped whole: it never spreads over lines either.
    if (record.find("PASSED-FORGED") != std::string::npos) {
      // The visible \n between x and the date shows that the name was escaped and stayed within
      // one record.
      EXPECT_NE(record.find("x\\n1999-01-01"), std::string::npos) << record;
    }
  }
}

struct BadName {
  const char* stored;    // srpm_name of the row
  const char* dropped;   // file name in tmp/src (its last element)
  const char* expected;  // log line expected
};
// A failing case is shown by its stored name.
void PrintTo(const BadName& c, std::ostream* os) { *os << c.stored; }

class ProcessBadNames : public ProcessHookTask, public ::testing::WithParamInterface<BadName> {};

// Neither unreadable contents nor an odd name is a failure of the step: the call succeeds, the row
// becomes ready, the log gives the reason, and getUnzipPath returns an empty path, so there is no
// tree for later steps to read.
TEST_P(ProcessBadNames, UnpackFailsClearlyRowsStillReadyNothingOutside) {
  const fs::path garbage = root_ / "pkgs" / "garbage";
  fs::create_directories(garbage.parent_path());
  // Bytes that are no package, so the unpack fails even for the cases with a well-formed name.
  std::ofstream(garbage) << "not an rpm at all\n";
  // The file is stored under the plain name while the row holds the stored one, which may have
  // directories in front.
  Drop(garbage, 50, GetParam().dropped);
  HookTaskList row = Row(50, "stock", GetParam().stored);
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_TRUE(log.Contains(GetParam().expected)) << log.text();
  EXPECT_TRUE(log.Contains(std::string("[error] UnzipSrc ") + GetParam().stored + " err")) << log.text();
  EXPECT_EQ(PathsOutside({HookDir(50), root_ / "opt/files/trel/tmp", root_ / "pkgs"}), std::vector<std::string>{});
  EXPECT_EQ(getUnzipPath(row), "");
}

// The second case shows that only the last element of the name is used: the copy of
// evil-1.0-1.src.rpm is found and gets as far as rpm2cpio. The last two never get that far, since
// without ".src.rpm" they leave "" and "..", which cannot name an unpack directory.
INSTANTIATE_TEST_SUITE_P(
    Names, ProcessBadNames,
    ::testing::Values(BadName{"garbage-1.0-1.src.rpm", "garbage-1.0-1.src.rpm", "rpm2cpio cmd failed, output:"},
                      BadName{"../../../etc/evil-1.0-1.src.rpm", "evil-1.0-1.src.rpm", "rpm2cpio cmd failed, output:"},
                      BadName{".src.rpm", ".src.rpm", "is too short to drop .src.rpm"},
                      BadName{"...src.rpm", "...src.rpm", "is too short to drop .src.rpm"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ProcessHookTask, HostileSourceRpmCannotWriteOutsideItsUnpackDirectory) {
  using testing::Member;
  const fs::path hostile = root_ / "pkgs" / "evil-1.0-1.src.rpm";
  // From the unpack directory, hook/51/evil-1.0-1 below opt/files/trel, six steps up lead exactly
  // to root_, so an escaped file would be seen by PathsOutside. The absolute name and the link aim
  // at root_ as well.
  testing::CraftRpmWithPayload(FooSrpm(),
                               {{"evil.spec", Member::kFile, "Name: evil\n"},
                                {"../../../../../../escaped.txt", Member::kFile, "x"},
                                {(root_ / "abs.txt").string(), Member::kFile, "x"},
                                {"link", Member::kSymlink, root_.string()},
                                {"link/through.txt", Member::kFile, "x"}},
                               hostile);
  Drop(hostile, 51, "evil-1.0-1.src.rpm");
  HookTaskList row = Row(51, "stock", "evil-1.0-1.src.rpm");
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  // The call succeeds although the row ends as failed: refusing the payload is a result for the
  // package, not an error of the step.
  ASSERT_TRUE(Process(row));
  // A refused payload is the package's verdict: no check reads what is left.
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "hook_result"), "未通过");
  // The details shown with the row have to say that something was refused, not just that the check
  // did not pass.
  EXPECT_NE(Column(id, "hook_details").find("已拒绝"), std::string::npos) << Column(id, "hook_details");
  EXPECT_TRUE(log.Contains("rpm2cpio cmd failed, output:")) << log.text();
  EXPECT_EQ(PathsOutside({HookDir(51), root_ / "opt/files/trel/tmp", root_ / "pkgs"}), std::vector<std::string>{});
  // One level above root_, where PathsOutside does not look.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped.txt"));
}

}  // namespace
}  // namespace trel
