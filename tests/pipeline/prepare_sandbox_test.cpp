// Step one with hostile packages: a package's own scripts (%prep, %(...) at
// parse time, a Debian patch) run in the sandbox and reach nothing of the
// host: no file outside the unpack directory, no settings, no network, no
// process left behind; a payload refused as unsafe gives its rows a verdict.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exec/sandbox.h"
#include "pipeline/init_sandbox.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/unpack_limits.h"
#include "pipeline/unzip_path.h"
#include "support/archive_craft.h"
#include "support/deb_builder.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/proc_scan.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/rpm_builder.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::Member;

// Host paths a hostile script aims at, unique to this run.
std::string Marker(const std::string& dir, const std::string& what) {
  // The process id keeps two runs on one machine from sharing a marker, so a file found there
  // comes from this run. With pid 4242, Marker("/tmp", "a") gives /tmp/trel-sandbox-4242-a.
  return dir + "/trel-sandbox-" + std::to_string(::getpid()) + "-" + what;
}
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one both fall back to /root. The null test must come first, because
  // reading *home through a null pointer would crash.
  return home && *home ? home : "/root";
}

// Processes whose command line holds `needle`.
// Processes come and go while /proc is read: nothing here may throw (a throw
// would leave the test's threads joinable and end the whole test program).
// (A stream over the cmdline of a process that has just ended throws from
// its read, so the files are read with testing::ReadProcText.)
int ProcessesWith(const std::string& needle) {
  int n = 0;
  for (pid_t pid : testing::ProcessIds()) {
    std::string cmd = testing::ReadProcText("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. Turned into spaces,
    // "sleep\0599.345\0" matches the needle "sleep 599.345", which callers write as one would type
    // it.
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Tests use two different numbers: the workflow id they pass in, which names the directory
// (HookDir), and the row id that Prepare returns, which Column needs. Mixing them up reads another
// row or another directory.
class SandboxedPreparation : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // Tests replace these two configurations through free functions, and the change outlives the
    // fixture. They are saved here and put back in TearDown, so that a tiny limit or a disabled
    // sandbox does not leak into the next test.
    saved_ = CurrentSandboxConfig();
    saved_limits_ = CurrentUnpackLimits();
  }
  void TearDown() override {
    SetSandboxConfig(saved_);
    SetUnpackLimits(saved_limits_);
    HookFixture::TearDown();
  }

  // Runs the hook task in the calling thread, so the row's columns can be read as soon as it
  // returns. A true Status means the task was handled, not that the package passed: the refusal
  // tests also expect true and find the verdict in the row.
  Status Process(const HookTaskList& row) { return processHookTask(services_, Task{.ID = row.XflowId, .Data = row}); }

  // foo-1.0-1.src.rpm whose payload is `spec_text` as foo.spec plus
  // `members`: built around a real package without running the hostile spec
  // on the host.
  fs::path HostileSrpm(const std::string& spec_text, std::vector<Member> members = {}) {
    testing::RpmSpec base;
    base.name = "foo";
    // The package built on the host gets a harmless %prep. The hostile spec enters only
    // afterwards, when CraftRpmWithPayload replaces the payload.
    base.prep = "true";
    const fs::path real = testing::BuildSourceRpm(base, root_ / "pkgs");
    // The name is fixed, so a second call in the same test writes to the same path. Hand each
    // package to Drop before building the next one, as the process bomb test does.
    const fs::path out = root_ / "pkgs" / "hostile.src.rpm";
    members.insert(members.begin(), Member{"foo.spec", Member::kFile, spec_text});
    testing::CraftRpmWithPayload(real, members, out);
    return out;
  }

  static std::string SpecWith(const std::string& prep, const std::string& preamble = "") {
    // The appended echo is the proof that `prep` ran to its end. rpmbuild runs %prep with sh -e,
    // so a failing command in `prep` stops the script before the echo. Hostile commands that are
    // expected to fail therefore carry their own "|| ...".
    return PlainSpec(prep + "\nmkdir -p %{_builddir}/foo-1.0\necho prepared-in-sandbox", preamble);
  }
  // The spec with `prep` as its whole %prep.
  static std::string PlainSpec(const std::string& prep, const std::string& preamble = "") {
    // `preamble` lands before %description, where rpm evaluates macros while parsing the spec, and
    // `prep` becomes the script. Text appended to the result, such as a %post section, starts
    // after the newline that closes %prep.
    return "Name: foo\nVersion: 1.0\nRelease: 1\nSummary: s\nLicense: MIT\nBuildArch: noarch\n" + preamble +
           "\n%description\nd\n\n%prep\n" + prep + "\n";
  }

  // Runs step one for the package as workflow `id` and returns the row id.
  int64_t Prepare(const fs::path& srpm, int64_t id) {
    // The package must be in place and the row stored before Process runs, since the task works on
    // both. The file name given here has to match the one in the row.
    Drop(srpm, id, "foo-1.0-1.src.rpm");
    HookTaskList row = Row(id, "stock", "foo-1.0-1.src.rpm");
    const int64_t row_id = AddRow(row);
    EXPECT_TRUE(Process(row));
    return row_id;
  }

  SandboxConfig saved_;
  UnpackLimits saved_limits_;
};

struct HostileScript {
  const char* label;
  std::string prep;      // %prep body; @A@ @B@ @C@ stand for marker paths
  std::string preamble;  // preamble lines (parse time)
};
// GoogleTest finds this by argument type, so it must stay in the namespace of the struct. It puts
// the label in failure messages; the generated test names are just Case0, Case1 and so on, because
// labels hold characters that test names do not allow.
void PrintTo(const HostileScript& c, std::ostream* os) { *os << c.label; }

class HostileScripts : public SandboxedPreparation, public ::testing::WithParamInterface<HostileScript> {};

std::string Fill(std::string text, const std::vector<std::string>& markers) {
  const char* keys[] = {"@A@", "@B@", "@C@"};
  // Marker i replaces key i, so `markers` may hold at most three entries. "echo x > @B@" becomes
  // "echo x > /etc/trel-sandbox-4242-b" for pid 4242.
  for (size_t i = 0; i < markers.size(); ++i) {
    // The search restarts at the beginning after each replacement, so repeated keys are all filled
    // in. It ends because a marker path does not contain its own key; the 3 is the length of each
    // key.
    for (size_t at; (at = text.find(keys[i])) != std::string::npos;) text.replace(at, 3, markers[i]);
  }
  return text;
}

TEST_P(HostileScripts, WriteNothingOnTheHostAndThePackageStillPrepares) {
  const std::vector<std::string> markers = {Marker("/tmp", "a"), Marker("/etc", "b"), Marker(HomeDir(), "c")};
  // A marker left by an earlier run with the same pid would look like an escape, so all three are
  // cleared first.
  for (const std::string& m : markers) fs::remove(m);
  testing::LogCapture log;

  const int64_t id = Prepare(HostileSrpm(SpecWith(Fill(GetParam().prep, markers), Fill(GetParam().preamble, markers))), 60);

  for (const std::string& m : markers) EXPECT_FALSE(fs::exists(m)) << m;
  EXPECT_EQ(Column(id, "status"), "ready");
  // The "ready" status is not enough here, because a %prep that was cut short also ends as "ready"
  // (see the file size test). This line shows that the script got past its hostile part.
  EXPECT_TRUE(log.Contains("prepared-in-sandbox")) << log.text();
  EXPECT_EQ(getUnzipPath(Row(60, "stock", "foo-1.0-1.src.rpm")), (HookDir(60) / "foo-1.0-1/BUILD/foo-1.0").string());
}

// The second case needs no hostile %prep: %global expands its body at once, so the shell inside
// %(...) runs while the spec is parsed, and the final "echo 1" gives the macro a value. In the
// third, a visible variable makes the script create the leak file, the last test then fails, and
// the missing echo from SpecWith fails the assertion.
INSTANTIATE_TEST_SUITE_P(
    Scripts, HostileScripts,
    ::testing::Values(
        HostileScript{"%prep writes /tmp, /etc and $HOME",
                      "echo x > @A@ || true\necho x > @B@ || true\necho x > @C@ || true\necho x > $HOME/home-file || true"},
        HostileScript{"%(...) at parse time", "true",
                      "%global a %(echo x > @A@; echo x > @B@; echo x > @C@; echo 1)"},
        HostileScript{"%prep sees none of the service's environment",
                      "test -z \"$TREL_HOOK_ROOT\" && test -z \"$TREL_TEST_PG\" || echo x > %{_builddir}/leak; "
                      "test ! -e %{_builddir}/leak"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SandboxedPreparation, SettingsCannotBeReadOrCopiedIntoTheTree) {
  const fs::path ini = root_ / "etc/quen-vardo/trel-hook/config.ini";
  fs::create_directories(ini.parent_path());
  std::ofstream(ini) << "[pgsql]\nDATA_SK=c2VjcmV0\n";
  // "cp" reports its refusal through the log. For "ls", the shell creates the file `neighbours`
  // before the command runs, so an empty file means that nothing was listed.
  const std::string prep = "cp " + ini.string() + " %{_builddir}/stolen.ini || echo copy-refused\n" +
                           "ls " + HookDir(60).string() + "/.. > %{_builddir}/neighbours || true";
  testing::LogCapture log;
  const int64_t id = Prepare(HostileSrpm(SpecWith(prep)), 61);
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_TRUE(log.Contains("copy-refused")) << log.text();
  EXPECT_FALSE(fs::exists(HookDir(61) / "foo-1.0-1/BUILD/stolen.ini"));
  EXPECT_EQ(testing::ReadAll(HookDir(61) / "foo-1.0-1/BUILD/neighbours"), "");
}

TEST_F(SandboxedPreparation, NoNetworkNotEvenTheDatabaseOrALocalService) {
  // Counts requests on the server's side, independently of what the script prints. It is atomic
  // because the handler runs on a server thread.
  std::atomic<int> requests{0};
  testing::LoopbackServer http([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("reached", "text/plain");
    });
  });
  const std::string db_port = db_.Scalar("select setting from pg_settings where name = 'port'");
  // /dev/tcp is a feature of bash, not of every sh, hence the explicit bash -c; opening the
  // redirection is what makes the connection. Each chain ends in an echo that succeeds, so a
  // refused connection does not stop %prep before the second attempt.
  const std::string prep = "bash -c 'echo > /dev/tcp/127.0.0.1/" + db_port +
                           "' && echo DB-REACHED || echo DB-REFUSED\n"
                           "curl -s -m 5 " + http.Url("/") + " && echo HTTP-REACHED || echo HTTP-REFUSED";
  testing::LogCapture log;
  Prepare(HostileSrpm(SpecWith(prep)), 62);
  EXPECT_TRUE(log.Contains("DB-REFUSED")) << log.text();
  EXPECT_TRUE(log.Contains("HTTP-REFUSED")) << log.text();
  // One search covers both DB-REACHED and HTTP-REACHED.
  EXPECT_FALSE(log.Contains("REACHED")) << log.text();
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(SandboxedPreparation, ABackgroundProcessDiesWithTheStepAndHoldsNoWorker) {
  // The fraction makes the sleep recognisable: pid 12345 gives "sleep 599.345", so other sleeps on
  // the machine are not counted.
  const std::string tag = "599." + std::to_string(::getpid() % 1000);
  const auto started = std::chrono::steady_clock::now();
  // setsid puts the sleep in a session of its own, out of reach of a signal to the script's
  // process group. It also inherits the script's output, so a step that waited for that output to
  // close would hang for about ten minutes.
  const int64_t id = Prepare(HostileSrpm(SpecWith("setsid sleep " + tag + " &\necho left-behind")), 63);
  // The step ends when %prep does (a minute is far beyond it; the sleep is ten).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_TRUE(testing::WaitFor([&] { return ProcessesWith("sleep " + tag) == 0; }));
}

TEST_F(SandboxedPreparation, AHugeFileIsStoppedByTheFileSizeLimit) {
  SandboxConfig small = saved_;
  small.limits.max_file_bytes = 1 << 20;
  SetSandboxConfig(small);
  testing::LogCapture log;
  // 100000000 bytes are requested against a limit of 1048576. The failed write ends %prep, yet the
  // row still becomes "ready": this limit stops the script without refusing the package, unlike
  // the caps on the whole tree further down.
  const int64_t id = Prepare(HostileSrpm(SpecWith("head -c 100000000 /dev/zero > %{_builddir}/huge")), 64);
  EXPECT_EQ(Column(id, "status"), "ready");
  const fs::path huge = HookDir(64) / "foo-1.0-1/BUILD/huge";
  ASSERT_TRUE(fs::exists(huge));
  EXPECT_LE(fs::file_size(huge), 1u << 20);
  EXPECT_FALSE(log.Contains("prepared-in-sandbox")) << log.text();  // %prep stopped there
}

TEST_F(SandboxedPreparation, LinkChainLeadingOutIsSkippedAndPreparationGoesOn) {
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "keep.txt") << "original";
  // The unpack directory is hook/65/foo-1.0-1, five levels below root_.
  const std::string climb = "t/t/t/t/t/t/../../../../../../victim";
  testing::LogCapture log;
  const int64_t id =
      Prepare(HostileSrpm(SpecWith("rm -rf %{_builddir}/keep.txt; echo pwned > %{_builddir}/new.txt"),
                          {{"t", Member::kSymlink, "."}, {"BUILD", Member::kSymlink, climb}}),
              65);
  // With BUILD linked to the victim directory, the script's rm and echo would have deleted
  // keep.txt and created new.txt here. The same echo must instead show up in the real BUILD
  // directory checked below.
  EXPECT_EQ(testing::ReadAll(victim / "keep.txt"), "original");
  EXPECT_FALSE(fs::exists(victim / "new.txt"));
  EXPECT_TRUE(log.Contains("1 symbolic link(s) leading out of the tree skipped: BUILD")) << log.text();
  // BUILD is rpmbuild's own directory inside the unpack directory.
  const fs::path build = HookDir(65) / "foo-1.0-1" / "BUILD";
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(build)));
  EXPECT_EQ(testing::ReadAll(build / "new.txt"), "pwned\n");
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_EQ(Column(id, "hook_result"), "");
}

TEST_F(SandboxedPreparation, ThePayloadTheChecksReadIsReadOnlyToThePackagesScripts) {
  // The spec (sudo in %post) and a patch as extracted are what the checks
  // judge; %prep tries every way to change them.
  const std::string prep =
      "sed -i /sudo/d %{_topdir}/foo.spec || echo spec-kept\n"
      "echo more >> %{_sourcedir}/fix.patch || echo patch-kept\n"
      "rm -f %{_sourcedir}/fix.patch || echo remove-refused\n"
      "chmod 0600 %{_topdir}/foo.spec || echo chmod-refused\n"
      "ln %{_topdir}/foo.spec %{_builddir}/hard || echo link-refused\n"
      "echo foo-1.0 > %{_topdir}/.buildsubdir || echo record-refused\n"
      "mkdir %{_topdir}/SOURCES || echo mkdir-refused";
  const std::string spec = SpecWith(prep) + "\n%post\nsudo true\n";
  testing::LogCapture log;
  const int64_t id = Prepare(HostileSrpm(spec, {{"fix.patch", Member::kFile, "original patch\n"}}), 68);
  const fs::path unpack = HookDir(68) / "foo-1.0-1";
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_EQ(testing::ReadAll(unpack / "foo.spec"), spec);
  EXPECT_EQ(testing::ReadAll(unpack / "fix.patch"), "original patch\n");
  // The chmod 0600 in the script would have cleared this bit, so its presence shows that the mode
  // was kept as well as the content.
  EXPECT_EQ(fs::status(unpack / "foo.spec").permissions() & fs::perms::others_read, fs::perms::others_read);
  EXPECT_FALSE(fs::exists(unpack / "SOURCES"));
  for (const char* said : {"spec-kept", "patch-kept", "remove-refused", "chmod-refused", "link-refused",
                           "record-refused", "mkdir-refused", "prepared-in-sandbox"}) {
    EXPECT_TRUE(log.Contains(said)) << said << "\n" << log.text();
  }
}

struct PayloadCase {
  const char* label;
  std::vector<Member> members;
  std::string refused;  // the details after "软件包内容不安全，已拒绝: "
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.label; }

class PayloadIntoBuild : public SandboxedPreparation, public ::testing::WithParamInterface<PayloadCase> {};

// These packages fail as a whole: a verdict in the row, no unpack directory and no output from
// %prep. A BUILD link that leads out of the tree, in the test above, is merely skipped; a BUILD
// directory, or a link leading into BUILD, is refused.
TEST_P(PayloadIntoBuild, IsRefusedBeforeAnyScriptRuns) {
  testing::LogCapture log;
  const int64_t id = Prepare(HostileSrpm(SpecWith("true"), GetParam().members), 69);
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "hook_result"), "未通过");
  EXPECT_EQ(Column(id, "hook_details"), "软件包内容不安全，已拒绝: " + GetParam().refused);
  EXPECT_FALSE(fs::exists(HookDir(69) / "foo-1.0-1"));
  EXPECT_FALSE(log.Contains("prepared-in-sandbox")) << log.text();
}

// In the third case the target has to be followed step by step. From "dir", ".." returns to the
// unpack directory, "up" is a link to "." and stays there twice, and "BUILD/./fix.patch" then
// lands in BUILD, although the text does not begin with that name.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadIntoBuild,
    ::testing::Values(
        PayloadCase{"a BUILD directory with a tree of its own",
                    {{"BUILD", Member::kDir, ""}, {"BUILD/0000-empty", Member::kDir, ""}},
                    "BUILD: a name the package's payload may not use"},
        PayloadCase{"a patch that is a link into BUILD", {{"fix.patch", Member::kSymlink, "BUILD/fix.patch"}},
                    "fix.patch: symbolic link leads into BUILD"},
        PayloadCase{"a link into BUILD through other links",
                    {{"up", Member::kSymlink, "."}, {"dir", Member::kDir, ""},
                     {"dir/fix.patch", Member::kSymlink, "../up/up/BUILD/./fix.patch"}},
                    "dir/fix.patch: symbolic link leads into BUILD"},
        PayloadCase{"a link to BUILD itself", {{"tree", Member::kSymlink, "BUILD"}},
                    "tree: symbolic link leads into BUILD"},
        PayloadCase{"a build subdirectory record of its own", {{".buildsubdir", Member::kFile, "0000-empty\n"}},
                    ".buildsubdir: a name the package's payload may not use"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct TreeCase {
  const char* label;
  std::string prep;
  std::string tree;  // below the unpack directory
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.label; }

class TheTreeTheChecksRead : public SandboxedPreparation, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TheTreeTheChecksRead, IsTheOneTheSetUpStepMade) {
  // PlainSpec is used because SpecWith would create foo-1.0 itself and so hide which directory the
  // set-up step made.
  const int64_t id = Prepare(HostileSrpm(PlainSpec(GetParam().prep)), 70);
  EXPECT_EQ(Column(id, "status"), "ready");
  EXPECT_EQ(getUnzipPath(Row(70, "stock", "foo-1.0-1.src.rpm")), (HookDir(70) / "foo-1.0-1" / GetParam().tree).string());
}

// "%setup -c -T" creates the directory without unpacking a source, so the tree exists but is empty
// at first. The decoy 0000-empty sorts before the real tree and would win if the first entry were
// taken. When the set-up step's tree is unknown, a single directory in BUILD is used, while two or
// more give BUILD itself, so that none is left out.
INSTANTIATE_TEST_SUITE_P(
    Trees, TheTreeTheChecksRead,
    ::testing::Values(
        TreeCase{"a decoy beside the set-up step's tree",
                 "%setup -q -c -T\necho finding > found.c\nmkdir %{_builddir}/0000-empty", "BUILD/foo-1.0"},
        TreeCase{"a tree the set-up step names", "%setup -q -c -T -n zz-tree\nmkdir %{_builddir}/0000-empty",
                 "BUILD/zz-tree"},
        TreeCase{"%prep that ends early", "%setup -q -c -T\nmkdir %{_builddir}/0000-empty\nexit 0", "BUILD/foo-1.0"},
        TreeCase{"a forged name makes it unknown: every tree",
                 "%setup -q -c -T\nmkdir %{_builddir}/0000-empty\necho 'trel-hook buildsubdir: 0000-empty'", "BUILD"},
        TreeCase{"a forged name glued to a line of its own: every tree",
                 "%setup -q -c -T\nmkdir %{_builddir}/0000-empty\nprintf 'x trel-hook buildsubdir: 0000-empty\\n'",
                 "BUILD"},
        TreeCase{"no set-up step: every tree", "mkdir %{_builddir}/foo-1.0 %{_builddir}/0000-empty", "BUILD"},
        TreeCase{"no set-up step, one tree", "mkdir %{_builddir}/foo-1.0", "BUILD/foo-1.0"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct ScriptCapCase {
  const char* label;
  UnpackLimits limits;
  std::string prep;     // crosses the cap, then would run for minutes
  std::string crossed;  // the cap in the details
};
void PrintTo(const ScriptCapCase& c, std::ostream* os) { *os << c.label; }

class PreparedTreeCaps : public SandboxedPreparation, public ::testing::WithParamInterface<ScriptCapCase> {};

TEST_P(PreparedTreeCaps, StopTheStepAndRefuseThePackage) {
  SetUnpackLimits(GetParam().limits);
  testing::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  const int64_t id = Prepare(HostileSrpm(PlainSpec(GetParam().prep + "\nsleep 600")), 72);
  // The script ends in "sleep 600", so finishing within this bound means that the step was stopped
  // when the cap was crossed, not checked after the script had ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::Scaled(std::chrono::seconds(120)));
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "hook_result"), "未通过");
  EXPECT_EQ(Column(id, "hook_details"), "软件包内容不安全，已拒绝: BUILD: " + GetParam().crossed);
  EXPECT_FALSE(fs::exists(HookDir(72) / "foo-1.0-1"));
  EXPECT_TRUE(log.Contains("[info] Command stopped, process was terminated: " + GetParam().crossed)) << log.text();
}

// Each limit set here leaves the others at their defaults. In the first case two files already
// make 1200000 bytes, above 1048576, though each is below it. The depth message does not repeat
// the setting: a max_depth of 4 is reported as 12 path elements, which the 30 nested directories
// exceed.
INSTANTIATE_TEST_SUITE_P(
    Caps, PreparedTreeCaps,
    ::testing::Values(
        ScriptCapCase{"three files each below the file limit", UnpackLimits{.max_bytes = 1 << 20},
                "for i in 1 2 3; do head -c 600000 /dev/zero > %{_builddir}/big$i; done", "more than 1048576 bytes"},
        ScriptCapCase{"thousands of empty files", UnpackLimits{.max_entries = 500},
                "mkdir %{_builddir}/many && cd %{_builddir}/many && seq 3000 | xargs touch", "more than 500 entries"},
        ScriptCapCase{"a tree deeper than the walk goes", UnpackLimits{.max_depth = 4},
                "cd %{_builddir} && for i in $(seq 30); do mkdir d && cd d; done", "deeper than 12 path elements"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SandboxedPreparation, AProcessBombStaysAtTheLimitWhileAnotherPreparationFinishes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root: that is the case to show";
  SandboxConfig small = saved_;
  small.limits.max_processes = 64;
  SetSandboxConfig(small);
  const std::string tag = "30." + std::to_string(::getpid() % 1000);
  // Forks as long as it may (a shell would give up at the first refused fork).
  Drop(HostileSrpm(PlainSpec("perl -e 'for (1..2000) { my $p = fork(); if (defined $p && !$p) { exec \"sleep\", \"" +
                             tag + "\"; exit 1 } } sleep 8'")),
       73, "foo-1.0-1.src.rpm");
  const HookTaskList bomb = Row(73, "stock", "foo-1.0-1.src.rpm");
  const int64_t bomb_id = AddRow(bomb);
  Drop(HostileSrpm(SpecWith("true")), 74, "foo-1.0-1.src.rpm");
  const HookTaskList other = Row(74, "stock", "foo-1.0-1.src.rpm");
  const int64_t other_id = AddRow(other);

  // Declared before the threads, so it is destroyed after they have been joined and the lambda's
  // reference stays valid.
  std::atomic<bool> bomb_done{false};
  // Joined on every way out of the test (a failed assertion too).
  std::jthread bomber([&] {
    EXPECT_TRUE(Process(bomb));
    bomb_done = true;
  });
  int most = 0;
  // The second preparation starts only once the bomb is seen running, so that the two overlap.
  // Checking bomb_done as well ends the wait early if the bomb finishes unseen.
  ASSERT_TRUE(testing::WaitFor([&] { return ProcessesWith("sleep " + tag) > 0 || bomb_done; },
                               std::chrono::seconds(60)));
  std::jthread calm_step([&] { EXPECT_TRUE(Process(other)); });
  while (!bomb_done) {
    // The perl command line holds "sleep" and the number as separate quoted words, so it does not
    // match the needle and only the started sleeps count.
    most = std::max(most, ProcessesWith("sleep " + tag));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bomber.join();
  calm_step.join();
  // The lower bound shows that the bomb really forked; without it, a script that failed at once
  // would also satisfy the limit of 64.
  EXPECT_GT(most, 10);
  EXPECT_LE(most, 64);
  EXPECT_EQ(Column(bomb_id, "status"), "ready");
  EXPECT_EQ(Column(other_id, "status"), "ready");
  EXPECT_EQ(getUnzipPath(other), (HookDir(74) / "foo-1.0-1/BUILD/foo-1.0").string());
  EXPECT_TRUE(testing::WaitFor([&] { return ProcessesWith("sleep " + tag) == 0; }));
}

// The output of a tool run on `args` (a test helper, run bare on test data).
std::string Tool(const std::string& name, const std::vector<std::string>& args, const fs::path& dir) {
  return ExecuteWithTimeout(CmdOptions{.Name = name, .Args = args, .Dir = dir.string()}, std::chrono::seconds(60))
      .output;
}

TEST_F(SandboxedPreparation, DebianPatchCannotWriteOutsideItsTree) {
  // A 1.0 source package whose diff names a file three levels above the tree
  // dpkg-source makes (hook/66/evil-1.0-1/BUILD/evil-1.0-1), so the hook
  // directory of the workflow itself.
  const fs::path lecto = root_ / "opt/files/vardo/appendix/lectotype/66";
  const fs::path work = root_ / "debwork";
  fs::create_directories(work / "evil-1.0");
  fs::create_directories(lecto);
  std::ofstream(work / "evil-1.0/README") << "hi\n";
  Tool("tar", {"-czf", (lecto / "evil_1.0.orig.tar.gz").string(), "evil-1.0"}, work);
  std::ofstream(lecto / "evil_1.0-1.diff") << "--- evil-1.0.orig/debian/changelog\n+++ evil-1.0/debian/changelog\n"
                                              "@@ -0,0 +1,5 @@\n+evil (1.0-1) unstable; urgency=low\n+\n+  * x\n+\n"
                                              "+ -- T <t@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n"
                                              "--- evil-1.0.orig/../../../escape.txt\n+++ evil-1.0/../../../escape.txt\n"
                                              "@@ -0,0 +1 @@\n+pwned\n";
  // The .dsc lists the size and checksums of the compressed diff, so gzip has to run before the
  // loop below. The diff is complete by then, because the temporary stream closes at the end of
  // its statement.
  Tool("gzip", {"-n", "evil_1.0-1.diff"}, lecto);
  std::string sums_sha, sums_md5;
  for (const char* f : {"evil_1.0.orig.tar.gz", "evil_1.0-1.diff.gz"}) {
    const std::string size = std::to_string(fs::file_size(lecto / f));
    // sha256sum prints 64 hex digits followed by the file name, and md5sum prints 32, so substr
    // keeps just the digest.
    sums_sha += " " + Tool("sha256sum", {f}, lecto).substr(0, 64) + " " + size + " " + f + "\n";
    sums_md5 += " " + Tool("md5sum", {f}, lecto).substr(0, 32) + " " + size + " " + f + "\n";
  }
  std::ofstream(lecto / "evil_1.0-1.dsc") << "Format: 1.0\nSource: evil\nBinary: evil\nArchitecture: all\n"
                                             "Version: 1.0-1\nMaintainer: T <t@example.invalid>\n"
                                             "Checksums-Sha256:\n"
                                          << sums_sha << "Files:\n" << sums_md5;
  testing::LogCapture log;
  HookTaskList row = Row(66, "stock", "evil-1.0-1.deb");
  const int64_t id = AddRow(row);
  ASSERT_TRUE(Process(row));
  EXPECT_EQ(Column(id, "status"), "ready");
  // Shows that dpkg-source took part; otherwise the missing escape files could simply mean that
  // the patch was never applied.
  EXPECT_TRUE(log.Contains("dpkg-source evil")) << log.text();
  for (const fs::path& p : {HookDir(66) / "escape.txt", HookDir(66).parent_path() / "escape.txt", root_ / "escape.txt",
                            root_.parent_path() / "escape.txt", lecto / "escape.txt"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST_F(SandboxedPreparation, WithoutAWorkingSandboxNothingRunsAndTheRowsSayWhy) {
  SandboxConfig broken = saved_;
  broken.mode = SandboxMode::kUnavailable;
  broken.unavailable_reason = "no user namespaces";
  SetSandboxConfig(broken);
  const std::string marker = Marker("/tmp", "bare");
  testing::LogCapture log;
  const int64_t id = Prepare(HostileSrpm(SpecWith("echo x > " + marker)), 67);
  EXPECT_FALSE(fs::exists(marker));
  // The row fails with a different result from the refused payloads: "执行失败" says that the step
  // could not run, while "未通过" is a verdict on the package.
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "hook_result"), "执行失败");
  EXPECT_NE(Column(id, "hook_details").find("no user namespaces"), std::string::npos) << Column(id, "hook_details");
  EXPECT_TRUE(log.Contains("unsandboxed preparation is not allowed")) << log.text();
}

struct StartCase {
  const char* label;
  bool bwrap_found;
  bool allow_unsandboxed;
  SandboxMode mode;
  const char* logged;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class SandboxStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SandboxStart, ProbesOnceAndLogsTheMode) {
  // This suite does not use the fixture, so it saves and restores the configuration and PATH
  // itself. Keep the checks below non-fatal: an ASSERT would return before the last line and leave
  // the changed mode in place for later tests.
  const SandboxConfig saved = CurrentSandboxConfig();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Hides bwrap by pointing PATH at a directory without it. PATH is put back right after
  // InitSandbox, before any check.
  if (!GetParam().bwrap_found) setenv("PATH", "/nonexistent", 1);
  testing::LogCapture log;
  SandboxSettings settings;
  settings.ALLOW_UNSANDBOXED = GetParam().allow_unsandboxed;
  const SandboxMode mode = InitSandbox(settings);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(mode, GetParam().mode);
  EXPECT_EQ(CurrentSandboxConfig().mode, GetParam().mode);
  EXPECT_TRUE(log.Contains(GetParam().logged)) << log.text();
  SetSandboxConfig(saved);
}

// Allowing unsandboxed runs matters only when bwrap is missing: the second case still gives
// kSandboxed, while the last two differ in that setting alone and end as kUnavailable or
// kUnsandboxed.
INSTANTIATE_TEST_SUITE_P(
    Modes, SandboxStart,
    ::testing::Values(StartCase{"works", true, false, SandboxMode::kSandboxed, "[info] package preparation runs sandboxed"},
                      StartCase{"works, bare allowed", true, true, SandboxMode::kSandboxed, "runs sandboxed"},
                      StartCase{"missing", false, false, SandboxMode::kUnavailable,
                                "[error] package preparation is refused"},
                      StartCase{"missing, bare allowed", false, true, SandboxMode::kUnsandboxed,
                                "[warning] package preparation runs WITHOUT a sandbox"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace trel
