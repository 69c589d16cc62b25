// Step one of a build-system task (KojiAddr and Tag set) through the stand-in
// build farm: the task is created, polled, downloaded and its prepared tree
// unpacked, against the real database, rpm tools and the stand-in client.

#include "pipeline/koji_unzip.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "exec/execute.h"
#include "koji/fake_koji.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/unzip_path.h"
#include "support/archive_craft.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The rows, the dropped package and HookDir share this workflow id, so they meet in one directory.
constexpr int64_t kUnzipXflow = 60;
constexpr const char* kPackage = "foo-1.0-1.src.rpm";
// The percent sign and the space would not survive a format string, URL decoding or an unquoted
// shell word on the way to the client.
constexpr const char* kPassword = "bp%pass word";

// Fixture that sets up a workflow with a source package, a database row and a build farm played by
// koji_. HappyFarm prepares a run without failures, and the tests then change single answers
// before they call Process. The accessors are public because the setup functions of the failure
// table are lambdas outside the class and cannot reach protected members.
class KojiUnzipTest : public testing::HookFixture {
 public:
  // For the failure table.
  KojiTaskTiming& timing() { return services_.koji_timing; }
  testing::FakeKoji& koji() { return koji_; }
  void DropPackageBytes(const std::string& bytes) {
    // Used after a test has already dropped the good package, to give the same package name other
    // contents.
    testing::WriteFile(root_ / "garbage", bytes);
    Drop(root_ / "garbage", kUnzipXflow, kPackage);
  }

 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip or a fatal failure in the base class only returns from that function, so without this
    // check the rest would run on services that are not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    KojiSettings& k = services_.settings.koji;
    k.KOJI_BPAK = "bp-user";
    k.KOJI_BPSK = kPassword;
    k.KOJI_INNER_ADDR = "http://10.1.1.1";
    k.KOJI_OUTER_PORT_ADDR = "https://koji.test:8443";
    k.KOJI_OUTER_ADDR = "https://koji.test";
    // Polling at 100 ms keeps the tests quick, while a deadline of 20 seconds leaves room for a
    // slow machine.
    services_.koji_timing.poll = milliseconds(100);
    services_.koji_timing.deadline = std::chrono::seconds(20);
    koji_.Account("bp-user", kPassword);
    // With a login demanded for these three commands, a call that leaves out the account shows up
    // as a failure.
    for (const char* command : {"rpmbuildbp", "taskinfo", "download-task"}) koji_.RequireLogin(command);
  }

  HookTaskList BuildSystemRow() {
    HookTaskList row = Row(kUnzipXflow, "stock", kPackage);
    // The 99 in the page's address is not the task that gets polled: the address supplies the
    // build system's scheme and host, and the new task is 4711.
    row.KojiAddr = "http://10.1.1.1/koji/taskinfo?taskID=99";
    row.Tag = "dist-tag";
    return row;
  }

  fs::path Srpm() {
    testing::RpmSpec spec;
    spec.name = "foo";
    spec.source_files = {{"README", "hello\n"}};
    return testing::BuildSourceRpm(spec, root_ / "pkgs");
  }

  // A gzip tar of the prepared tree, as the build farm leaves it.
  std::string PreparedArchive() {
    const fs::path tree = root_ / "prepared";
    testing::WriteFile(tree / "foo-1.0" / "README", "prepared\n");
    testing::WriteFile(tree / "foo-1.0" / "patched.c", "int main() { return 0; }\n");
    // Because of -C the archive starts at foo-1.0, so unpacked into BUILD/foo-1.0-1 it gives
    // BUILD/foo-1.0-1/foo-1.0/README.
    CommandOutput tar = ExecuteWithTimeout(
        CmdOptions{.Name = "tar", .Args = {"-czf", (root_ / "prepared.tar.gz").string(), "-C", tree.string(), "foo-1.0"}},
        std::chrono::seconds(60));
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(tar.ok()) << tar.output;
    return testing::ReadFile(root_ / "prepared.tar.gz");
  }

  // A task that runs once, then closes, with its results.
  void HappyFarm() {
    koji_.Answer("rpmbuildbp.out", "4711\n");
    // The numbered answer is for the first call and the plain one for the calls after it, so the
    // task is seen open once and then closed.
    koji_.Answer("taskinfo.1.out", "Task: 4711\nState: open\n");
    koji_.Answer("taskinfo.out", "Task: 4711\nState: closed\n");
    koji_.Answer("download-task.out", "");
    koji_.Download(kPackage, testing::ReadFile(Srpm()));
    koji_.Download("build.log", "log\n");
    // The archive is named after the package: foo-1.0-1.src.rpm belongs with
    // foo-1.0-1.prep.tar.gz.
    koji_.Download("foo-1.0-1.prep.tar.gz", PreparedArchive());
  }

  Status Process(const HookTaskList& row) { return processHookTask(services_, Task{.ID = row.XflowId, .Data = row}); }

  // A happy task whose prepared tree is the archive of `members`.
  void FarmReturnsTree(const std::vector<testing::Member>& members) {
    HappyFarm();
    const fs::path tree = root_ / "crafted-tree.tar";
    testing::CraftArchive(tree, members, testing::CraftFormat::kPaxTar);
    // Replaces the archive that HappyFarm put there. The new one is an uncompressed tar under the
    // same .tar.gz name, so unpacking must not depend on the suffix.
    fs::remove(koji_.dir() / "download-task.files" / "foo-1.0-1.prep.tar.gz");
    koji_.Download("foo-1.0-1.prep.tar.gz", testing::ReadFile(tree));
  }

  // Step one for the row, its standard output (the task id) kept out of the test's.
  Status ProcessQuietly(const HookTaskList& row) {
    ::testing::internal::CaptureStdout();
    // The result is returned and not asserted here, because leaving this function early would keep
    // the capture of standard output on.
    Status done = Process(row);
    ::testing::internal::GetCapturedStdout();
    return done;
  }

  // Worked out by hand from the package's name, so that getUnzipPath is checked against something
  // other than itself.
  fs::path UnzipDir() { return HookDir(kUnzipXflow) / "foo-1.0-1"; }
  fs::path BuildDir() { return UnzipDir() / "BUILD" / "foo-1.0-1"; }

  testing::FakeKoji koji_;
};

TEST_F(KojiUnzipTest, TaskIsCreatedPolledDownloadedAndUnpacked) {
  Drop(Srpm(), kUnzipXflow, kPackage);
  HappyFarm();
  const HookTaskList row = BuildSystemRow();
  const int64_t id = AddRow(row);
  // The sibling shares the workflow and the package but belongs to another hook and has no
  // build-system address. Only row is passed to Process, yet both rows must become ready, since
  // they use the same unpacked tree.
  const int64_t sibling = AddRow(Row(kUnzipXflow, "stock", kPackage, "HookSpecSudoCheck"));
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();

  ASSERT_TRUE(Process(row));

  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  EXPECT_EQ(History(sibling), "open -> unzip -> ready");
  EXPECT_NE(printed.find("task id: 4711\n"), std::string::npos) << printed;
  // The package's own contents, the downloads, and the prepared tree.
  EXPECT_TRUE(fs::is_regular_file(UnzipDir() / "foo.spec"));
  EXPECT_TRUE(fs::is_regular_file(UnzipDir() / "build.log"));
  EXPECT_EQ(testing::ReadFile(BuildDir() / "foo-1.0" / "README"), "prepared\n");
  EXPECT_EQ(getUnzipPath(row), BuildDir().string());

  // The public address of the task page's build system, logged in every time.
  const std::string hub = "--server=https://koji.test:8443/kojihub";
  const auto create = koji_.CallsOf("rpmbuildbp");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0], (std::vector<std::string>{"--password=******", hub, "--user=bp-user", "--authtype=password",
                                                 "--force-auth", "rpmbuildbp", "--task-id", "--quiet", "--nowait",
                                                 "--", "dist-tag", (HookDir(kUnzipXflow) / kPackage).string(),
                                                 "login: bp-user"}));
  EXPECT_EQ(koji_.CallsOf("taskinfo").size(), 3u);  // open, closed, and once more before the download
  const auto download = koji_.CallsOf("download-task");
  ASSERT_EQ(download.size(), 1u);
  // Results are fetched from kojifiles on the same host, not from the hub address that takes the
  // commands.
  EXPECT_EQ(download[0][2], "--topurl=https://koji.test:8443/kojifiles");
  for (const auto& call : koji_.Calls()) EXPECT_EQ(call.back(), "login: bp-user");
  EXPECT_EQ(log.text().find(kPassword), std::string::npos);
  EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

// One way in which step one stops: setup spoils a single thing in a run that would succeed, and
// the other fields say what the run must leave behind.
struct FarmFailure {
  const char* name;
  // Receives the row by reference and runs before the row is stored, so a case can change the row
  // itself.
  std::function<void(KojiUnzipTest&, HookTaskList&)> setup;
  const char* logged;  // an error line that must appear
  // True as soon as rpmbuildbp has been called, even if the call fails, because the test counts
  // calls and not tasks.
  bool task_created;
};
void PrintTo(const FarmFailure& c, std::ostream* os) { *os << c.name; }

class KojiUnzipFailures : public KojiUnzipTest, public ::testing::WithParamInterface<FarmFailure> {};

// Every stop is logged, leaves no prepared tree, and the rows still become
// ready at the end of step one.
TEST_P(KojiUnzipFailures, StopIsLoggedAndRowsStillBecomeReady) {
  const FarmFailure& c = GetParam();
  Drop(Srpm(), kUnzipXflow, kPackage);
  HappyFarm();
  HookTaskList row = BuildSystemRow();
  // Comes after HappyFarm, so it overrides one answer and leaves the others good, and before
  // AddRow, so a changed row is what reaches the database.
  c.setup(*this, row);
  const int64_t id = AddRow(row);
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();

  // The step reports success although the farm failed; for these cases the log is where the
  // failure can be seen.
  ASSERT_TRUE(Process(row));
  ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(log.Contains(c.logged)) << log.text();
  EXPECT_EQ(History(id), "open -> unzip -> ready");
  // This README exists only in the prepared archive, so its absence shows that nothing was
  // unpacked there.
  EXPECT_FALSE(fs::exists(BuildDir() / "foo-1.0" / "README"));
  EXPECT_EQ(koji_.CallsOf("rpmbuildbp").size(), c.task_created ? 1u : 0u);
  EXPECT_EQ(log.text().find(kPassword), std::string::npos);
}

// The cases follow the run: address, creation, polling, download, unpacking. The last one stops
// earlier, at the package itself, and so creates no task. The names become part of the test names,
// which is why they consist of letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stops, KojiUnzipFailures,
    ::testing::Values(
        FarmFailure{"address_is_no_url", [](auto&, HookTaskList& row) { row.KojiAddr = "koji/taskinfo?taskID=1"; },
                    "[error] parse url error ", false},
        FarmFailure{"creation_fails", [](KojiUnzipTest& t, auto&) { t.koji().Answer("rpmbuildbp.rc", "1"); },
                    "[error] failed to create task: command execution failed: exit status 1", true},
        FarmFailure{"wrong_password", [](KojiUnzipTest& t, auto&) { t.koji().Account("bp-user", "something else"); },
                    "[error] failed to create task: command execution failed: exit status 1", true},
        FarmFailure{"task_fails", [](KojiUnzipTest& t, auto&) { t.koji().Answer("taskinfo.out", "State: failed\n"); },
                    "[error] task failed: 4711", true},
        FarmFailure{"task_never_closes",
                    [](KojiUnzipTest& t, auto&) {
                      // The first answer already says open, and now the later ones do as well.
                      // With a poll every 100 ms, the deadline of 700 ms leaves time for several
                      // polls before the task is given up.
                      t.koji().Answer("taskinfo.out", "State: open\n");
                      t.timing().deadline = milliseconds(700);
                    },
                    "[error] context deadline exceeded", true},
        FarmFailure{"download_fails", [](KojiUnzipTest& t, auto&) { t.koji().Answer("download-task.rc", "1"); },
                    "[error] failed to download result: command execution failed: exit status 1", true},
        FarmFailure{"no_archive_among_the_results",
                    [](KojiUnzipTest& t, auto&) {
                      // The package and build.log remain among the results, so the download
                      // succeeds and the stop comes from the missing archive.
                      fs::remove(t.koji().dir() / "download-task.files" / "foo-1.0-1.prep.tar.gz");
                    },
                    "[error] command execution failed: ", true},
        FarmFailure{"unpack_out_of_time", [](KojiUnzipTest& t, auto&) { t.timing().unpack = milliseconds(0); },
                    "[error] 0 秒后命令超时", true},
        FarmFailure{"package_not_an_rpm", [](KojiUnzipTest& t, auto&) { t.DropPackageBytes("not an rpm\n"); },
                    "[error] KojiUnzip rpm2cpio cmd failed, output:", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An autotools tree links its licence text to the host's automake copy; the
// link is not made, and the package is prepared as any other.
TEST_F(KojiUnzipTest, AbsoluteLinksOfAnAutotoolsTreeAreSkippedAndTheRowsGetReady) {
  Drop(Srpm(), kUnzipXflow, kPackage);
  // Two ordinary files stand around two links with absolute targets, so the test can see that
  // unpacking goes on after a link it has skipped.
  FarmReturnsTree({{"foo-1.0/README", testing::Member::kFile, "prepared\n"},
                   {"foo-1.0/COPYING", testing::Member::kSymlink, "/usr/share/automake-1.16/COPYING"},
                   {"foo-1.0/INSTALL", testing::Member::kSymlink, "/usr/share/automake-1.16/INSTALL"},
                   {"foo-1.0/configure.ac", testing::Member::kFile, "AC_INIT([foo], [1.0])\n"}});
  const HookTaskList row = BuildSystemRow();
  const int64_t id = AddRow(row);
  testing::LogCapture log;

  ASSERT_TRUE(ProcessQuietly(row));

  EXPECT_EQ(History(id), "open -> unzip -> ready");
  // An empty result means that no verdict was given: skipped links are logged but not held against
  // the package.
  EXPECT_EQ(Column(id, "hook_result"), "");
  EXPECT_EQ(testing::ReadFile(BuildDir() / "foo-1.0" / "README"), "prepared\n");
  EXPECT_TRUE(fs::is_regular_file(BuildDir() / "foo-1.0" / "configure.ac"));
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link that was made but whose target the host lacks.
  EXPECT_FALSE(fs::exists(fs::symlink_status(BuildDir() / "foo-1.0" / "COPYING")));
  EXPECT_TRUE(log.Contains("2 symbolic link(s) leading out of the tree skipped: foo-1.0/COPYING, foo-1.0/INSTALL"))
      << log.text();
  EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

TEST_F(KojiUnzipTest, HostileArchiveCannotWriteOutsideItsDirectory) {
  Drop(Srpm(), kUnzipXflow, kPackage);
  // One harmless file among entries that reach outside in different ways: by "..", by an absolute
  // path, through a link, and as a device. link stands before link/passwd-copy, so if the link
  // were made, the next entry would be written into /etc.
  FarmReturnsTree({{"foo-1.0/README", testing::Member::kFile, "kept\n"},
                   {"../../../escaped.txt", testing::Member::kFile, "out\n"},
                   {"/tmp/trel-absolute-escape.txt", testing::Member::kFile, "out\n"},
                   {"link", testing::Member::kSymlink, "/etc"},
                   {"link/passwd-copy", testing::Member::kFile, "out\n"},
                   {"up", testing::Member::kSymlink, "../../.."},
                   {"dev", testing::Member::kCharDevice, ""}});
  const HookTaskList row = BuildSystemRow();
  const int64_t id = AddRow(row);
  testing::LogCapture log;

  ASSERT_TRUE(ProcessQuietly(row));

  // A refused archive is the package's verdict; no partial tree is left.
  EXPECT_FALSE(fs::exists(BuildDir()));
  EXPECT_FALSE(fs::exists(UnzipDir() / "escaped.txt"));
  // Three levels up from BUILD/foo-1.0-1 is the workflow's directory, so this is where the entry
  // would land; the checks around it cover the neighbouring levels.
  EXPECT_FALSE(fs::exists(HookDir(kUnzipXflow) / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_ / "opt/files/trel/escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/trel-absolute-escape.txt"));
  EXPECT_FALSE(fs::is_symlink(BuildDir() / "link"));
  EXPECT_FALSE(fs::exists("/etc/passwd-copy"));
  EXPECT_FALSE(fs::exists(BuildDir() / "up"));
  EXPECT_FALSE(fs::exists(BuildDir() / "dev"));
  EXPECT_TRUE(log.Contains("[error] command execution failed: refused unsafe entries:")) << log.text();
  // Unlike the stops in the failure table, which leave the rows ready, a refused archive makes the
  // row fail and stores the reason for the user.
  EXPECT_EQ(History(id), "open -> unzip -> failed");
  EXPECT_EQ(Column(id, "hook_result"), "未通过");
  EXPECT_NE(Column(id, "hook_details").find("已拒绝: ../../../escaped.txt"), std::string::npos)
      << Column(id, "hook_details");
}

TEST_F(KojiUnzipTest, TheTasksResultsNeverReplaceThePackagesOwnFiles) {
  // The build farm ran the package's own %prep: among its results may be
  // files named like the package's spec, or like the service's own BUILD/.
  Drop(Srpm(), kUnzipXflow, kPackage);
  HappyFarm();
  // Both names clash with something in the package's directory. A plain file called BUILD would
  // also take the place of the directory that the prepared tree needs.
  koji_.Download("foo.spec", "Name: foo\n# rewritten on the build farm\n");
  koji_.Download("BUILD", "not a directory\n");
  const HookTaskList row = BuildSystemRow();
  const int64_t id = AddRow(row);
  testing::LogCapture log;

  ASSERT_TRUE(ProcessQuietly(row));

  EXPECT_EQ(History(id), "open -> unzip -> ready");
  const std::string spec = testing::ReadFile(UnzipDir() / "foo.spec");
  EXPECT_EQ(spec.find("rewritten"), std::string::npos) << spec;
  // rfind with position 0 can match only at the very start, so this asks whether the spec begins
  // with the given text.
  EXPECT_EQ(spec.rfind("%define debug_package %{nil}\nName: foo\n", 0), 0u) << spec;
  EXPECT_TRUE(log.Contains("[warning] KojiUnzip: the task's foo.spec is not kept: the package holds a file of that name"))
      << log.text();
  EXPECT_TRUE(fs::is_regular_file(UnzipDir() / "build.log"));  // the rest of the results are there
  // The record holds the name of the directory below BUILD, and the path from getUnzipPath must
  // end in that same name.
  EXPECT_EQ(testing::ReadFile(UnzipDir() / kBuildSubdirRecord), "foo-1.0-1\n");
  EXPECT_EQ(getUnzipPath(row), BuildDir().string());
  // No entry with this prefix may remain, as it would lie among the package's own files.
  for (const auto& e : fs::directory_iterator(UnzipDir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".task-results", 0), std::string::npos) << e.path();
  }
}

TEST_F(KojiUnzipTest, APayloadThatReachesBuildIsRefusedBeforeAnyTask) {
  const fs::path crafted = root_ / "pkgs" / "crafted.src.rpm";
  // Puts a new payload on a real source package, so the file still reads as an rpm. fix.patch is a
  // link into BUILD, where the prepared tree would be placed, so a package file would stand for
  // something the farm delivered.
  testing::CraftRpmWithPayload(Srpm(),
                               {{"foo.spec", testing::Member::kFile, "Name: foo\n"},
                                {"fix.patch", testing::Member::kSymlink, "BUILD/foo-1.0-1/fix.patch"}},
                               crafted);
  Drop(crafted, kUnzipXflow, kPackage);
  HappyFarm();
  const HookTaskList row = BuildSystemRow();
  const int64_t id = AddRow(row);
  ASSERT_TRUE(ProcessQuietly(row));
  EXPECT_EQ(History(id), "open -> unzip -> failed");
  EXPECT_EQ(Column(id, "hook_details"), "软件包内容不安全，已拒绝: fix.patch: symbolic link leads into BUILD");
  // HappyFarm has a good answer ready, so an empty list means that the payload was refused before
  // the farm was asked.
  EXPECT_TRUE(koji_.CallsOf("rpmbuildbp").empty());
  // The whole directory is gone, including foo.spec, which was harmless by itself.
  EXPECT_FALSE(fs::exists(UnzipDir()));
}

TEST_F(KojiUnzipTest, BaseAddressIsSchemeAndHostMadePublic) {
  const KojiSettings& k = services_.settings.koji;
  // An inner address without a port becomes KOJI_OUTER_PORT_ADDR.
  EXPECT_EQ(KojiBaseAddress(k, "http://10.1.1.1/koji/taskinfo?taskID=9").value_or("?"), "https://koji.test:8443");
  // An inner address with its own port becomes KOJI_OUTER_ADDR followed by that port. Putting the
  // form with a port in its place would leave two ports, 8443 and 8080, one after the other.
  EXPECT_EQ(KojiBaseAddress(k, "http://10.1.1.1:8080/koji/taskinfo").value_or("?"), "https://koji.test:8080");
  // A foreign build system keeps its scheme, host and port, and loses the user information, path,
  // query and fragment.
  EXPECT_EQ(KojiBaseAddress(k, "https://user:pw@koji.other:81/x?y#z").value_or("?"), "https://koji.other:81");
  // Text without a scheme is an error here, while LoadKeyOf gives a bare separator for it.
  EXPECT_FALSE(KojiBaseAddress(k, "koji.other/koji/taskinfo"));
  EXPECT_FALSE(KojiBaseAddress(k, ""));
}

}  // namespace
}  // namespace trel
