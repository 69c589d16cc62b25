// The sandbox around a program: who it runs as, what it sees and may write,
// what environment it gets, and what outlives it.

#include "exec/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "exec/execute.h"
#include "support/processes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time apart; remnants of an earlier
    // process with the same ID are removed next.
    root_ = fs::temp_directory_path() / ("trel_sandbox_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "rw");
    fs::create_directories(root_ / "ro");
    fs::create_directories(root_ / "hidden");
    std::ofstream(root_ / "hidden" / "secret.ini") << "password";
    std::ofstream(root_ / "ro" / "input") << "in";
  }
  void TearDown() override { fs::remove_all(root_); }

  CommandOutput Sh(const std::string& script, SandboxLimits limits = {}) {
    const SandboxPolicy policy{.writable = {(root_ / "rw").string()}, .readable = {(root_ / "ro").string()}};
    return Run(script, policy, limits);
  }
  static CommandOutput Run(const std::string& script, const SandboxPolicy& policy, SandboxLimits limits = {}) {
    return ExecuteWithTimeout(
        SandboxCommand(CmdOptions{.Name = "sh", .Args = {"-c", script}, .Output = Capture::kCombined}, policy, limits),
        std::chrono::seconds(60));
  }

  // Lies outside root_, directly in /tmp: the script can write it, but the file must not appear in
  // the host's /tmp.
  static std::string Scratch() { return "/tmp/trel-sandbox-scratch-" + std::to_string(::getpid()); }

  fs::path root_;
};

TEST_F(SandboxTest, NobodyWithoutCapabilitiesAndACleanEnvironment) {
  setenv("TREL_SANDBOX_TEST_SECRET", "leaked", 1);
  // PWD and SHLVL are filtered out because shells set them on their own, and sorting makes the
  // order of the rest predictable.
  const CommandOutput run = Sh("id -u; grep CapEff /proc/self/status; env | grep -v '^PWD=' | grep -v '^SHLVL=' | sort");
  unsetenv("TREL_SANDBOX_TEST_SECRET");
  ASSERT_FALSE(run.error) << run.output;
  EXPECT_EQ(run.output,
            "65534\nCapEff:\t0000000000000000\nHOME=/tmp\nLANG=C.UTF-8\n"
            "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin\nTMPDIR=/tmp\n");
}

TEST_F(SandboxTest, WritesOnlyItsDirectoryAndSeesOnlyWhatItIsGiven) {
  const std::string rw = (root_ / "rw").string(), ro = (root_ / "ro").string();
  // Every step prints a word for its outcome, so one comparison covers them all. The braces
  // matter: the shell itself reports a failed redirection, and without them that message would
  // reach the combined output.
  const CommandOutput run = Sh("echo ok > " + rw + "/made && echo rw-ok; "
                               "{ echo x > " + ro + "/made; } 2>/dev/null || echo ro-refused; "
                               "cat " + ro + "/input; echo; "
                               "cat " + (root_ / "hidden/secret.ini").string() + " 2>/dev/null || echo hidden; "
                               "{ echo x > /usr/trel-made; } 2>/dev/null || echo usr-refused; "
                               "echo x > " + Scratch() + " && echo tmp-private; "
                               "test -e /etc/shadow || echo no-shadow");
  EXPECT_EQ(run.output, "rw-ok\nro-refused\nin\nhidden\nusr-refused\ntmp-private\nno-shadow\n");
  EXPECT_EQ(std::ifstream(root_ / "rw" / "made").get(), 'o');
  EXPECT_FALSE(fs::exists(root_ / "ro" / "made"));
  EXPECT_FALSE(fs::exists(Scratch()));
}

TEST_F(SandboxTest, FileSizeLimitAppliesAndNothingOutlivesTheRun) {
  SandboxLimits small;
  small.max_file_bytes = 4096;
  const std::string rw = (root_ / "rw").string();
  // The semicolon lets the script go on after head hits the limit. setsid takes the sleep out of
  // the process group, so killing that group alone would not end it.
  const CommandOutput run = Sh("head -c 100000 /dev/zero > " + rw + "/big; setsid sleep 30 & echo started", small);
  EXPECT_EQ(fs::file_size(root_ / "rw" / "big"), 4096u);
  // Searched for rather than compared, as the output may also hold a message about the failed
  // write.
  EXPECT_NE(run.output.find("started"), std::string::npos) << run.output;
  EXPECT_LT(run.run_time, std::chrono::seconds(20));  // the sleep dies with the sandbox, it is not waited for
}

TEST_F(SandboxTest, AWritableDirectoryInsideAReadableOneAndADirectoryClosedToOthers) {
  // The payload directory is read-only, its BUILD/ writable; a private
  // temporary directory (0700, as mkdtemp makes it) can still be read.
  const fs::path payload = root_ / "payload", closed = root_ / "closed";
  fs::create_directories(payload / "BUILD");
  std::ofstream(payload / "foo.spec") << "spec";
  fs::create_directories(closed);
  std::ofstream(closed / "config") << "conf";
  // Links in it stay links: one to a file the sandbox is not given shows nothing.
  fs::create_symlink(root_ / "hidden" / "secret.ini", closed / "secret");
  fs::create_symlink(payload / "foo.spec", closed / "spec-link");
  fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
  const SandboxPolicy policy{.writable = {(payload / "BUILD").string()},
                             .readable = {payload.string(), closed.string()},
                             .handed = {payload.string()}};
  const std::string p = payload.string();
  const CommandOutput run = Run("echo x > " + p + "/BUILD/made && echo build-ok; "
                                "{ echo x > " + p + "/foo.spec; } 2>/dev/null || echo spec-refused; "
                                "{ echo x > " + p + "/new; } 2>/dev/null || echo payload-refused; "
                                "{ ln " + p + "/foo.spec " + p + "/BUILD/link; } 2>/dev/null || echo link-refused; "
                                "cat " + closed.string() + "/config; echo; "
                                "cat " + closed.string() + "/secret 2>/dev/null || echo secret-hidden; "
                                "cat " + closed.string() + "/spec-link; echo",
                                policy);
  EXPECT_EQ(run.output, "build-ok\nspec-refused\npayload-refused\nlink-refused\nconf\nsecret-hidden\nspec\n");
  EXPECT_EQ(testing::ReadFile(payload / "foo.spec"), "spec");
  EXPECT_FALSE(fs::exists(payload / "new"));
}

// What follows holds when the service runs as root (as the shipped unit runs
// it): root's processes are not counted against a process limit, so each
// sandbox runs as a user of its own.
class RootSandboxTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SandboxTest::SetUp();
  }
};

// The real user ids (as the host sees them) of the processes running
// `sleep <tag>`, one entry per process.
std::multiset<int64_t> SleepersUids(const std::string& tag) {
  std::multiset<int64_t> uids;
  const std::string wanted = std::string("sleep") + '\0' + tag + '\0';
  for (const testing::ProcessInfo& p : testing::RunningProcesses()) {
    if (p.cmdline != wanted) continue;
    std::istringstream status(p.status);
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) uids.insert(std::stoll(line.substr(4)));
    }
  }
  return uids;
}

TEST_F(RootSandboxTest, EachSandboxRunsAsAUserOfItsOwnWhoseProcessesAreCounted) {
  // Two sandboxes at once, each forking as long as it can (up to 200) under a
  // limit of 30, then waiting until both are counted: with root's user the
  // limit would not hold, with one shared user the second would get nothing.
  SandboxLimits limits;
  limits.max_processes = 30;
  const std::string bomb =
      "my ($tag, $rw, $go) = @ARGV; my $n = 0;"
      "for (1..200) { my $p = fork(); last unless defined $p; if (!$p) { exec 'sleep', $tag; exit 1 } $n++ }"
      "open(my $f, '>', \"$rw/count\"); print $f \"$n\\n\"; close $f;"
      "until (-e $go) { select(undef, undef, undef, 0.05) } print \"$n\\n\";";
  const fs::path go = root_ / "ro" / "go";
  const std::string tag = "60." + std::to_string(::getpid() % 1000);
  const auto start = [&](const std::string& name) {
    const fs::path rw = root_ / name;
    fs::create_directories(rw);
    const SandboxPolicy policy{.writable = {rw.string()}, .readable = {(root_ / "ro").string()}};
    const CmdOptions perl{.Name = "perl", .Args = {"-e", bomb, tag + name, rw.string(), go.string()}};
    return std::async(std::launch::async, [=] {
      return ExecuteWithTimeout(SandboxCommand(perl, policy, limits), std::chrono::seconds(120));
    });
  };
  auto a = start("1"), b = start("2");
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(root_ / "1/count") && fs::exists(root_ / "2/count"); },
                               std::chrono::seconds(60)));
  EXPECT_TRUE(testing::WaitFor([&] { return !SleepersUids(tag + "1").empty() && !SleepersUids(tag + "2").empty(); }));
  const std::multiset<int64_t> uids_a = SleepersUids(tag + "1"), uids_b = SleepersUids(tag + "2");
  std::ofstream(go) << "";
  const CommandOutput ra = a.get(), rb = b.get();
  for (const CommandOutput* r : {&ra, &rb}) {
    EXPECT_GE(std::stoi(r->output), 20) << r->output;
    EXPECT_LE(std::stoi(r->output), 30) << r->output;
  }
  for (const std::multiset<int64_t>* uids : {&uids_a, &uids_b}) {
    ASSERT_FALSE(uids->empty());
    EXPECT_LE(uids->size(), 30u);
    EXPECT_EQ(uids->count(*uids->begin()), uids->size());  // one user per sandbox
    EXPECT_GE(*uids->begin(), limits.first_uid);
    EXPECT_LT(*uids->begin(), limits.first_uid + limits.uid_count);
  }
  EXPECT_NE(*uids_a.begin(), *uids_b.begin());
}

TEST_F(RootSandboxTest, WhenEveryUserIsTakenTheNextSandboxWaitsForOne) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the first sandbox of this test was once seen never
  // to start within the suite (alone, and with the other sandbox tests in
  // parallel, it passes); not yet understood.
  GTEST_SKIP() << "seen to fail under AddressSanitizer, under investigation";
#endif
  SandboxLimits one;
  one.first_uid = 1900100000 + ::getpid() % 50000;  // a range of one id, this test's own
  one.uid_count = 1;
  const fs::path go = root_ / "ro" / "go";
  testing::LogCapture log;
  auto first = std::async(std::launch::async, [&] {
    return Run("while [ ! -e " + go.string() + " ]; do sleep 0.05; done; echo first", {.readable = {(root_ / "ro").string()}},
               one);
  });
  // The first sandbox ends on every way out of the test (destroyed before its
  // future, which would otherwise wait for it for good after a failed
  // assertion).
  const std::shared_ptr<void> let_it_end(nullptr, [&](void*) { std::ofstream(go) << ""; });
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains("Command started with PID"); }, std::chrono::seconds(60)));
  auto second = std::async(std::launch::async, [&] { return Run("echo second", {}, one); });
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains("no sandbox user free among 1 ids from"); },
                               std::chrono::seconds(60)));
  std::ofstream(go) << "";
  EXPECT_EQ(first.get().output, "first\n");
  EXPECT_EQ(second.get().output, "second\n");
}

TEST_F(RootSandboxTest, HandedTreesAreTheSandboxUsersOnlyWhileItRuns) {
  // A payload file only its owner may read is read; a set-user-id file made
  // in the writable directory comes back as root's, without the bit.
  const fs::path payload = root_ / "payload";
  fs::create_directories(payload / "BUILD");
  std::ofstream(payload / "private.spec") << "private";
  fs::permissions(payload / "private.spec", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const std::string p = payload.string();
  const SandboxPolicy policy{
      .writable = {p + "/BUILD"}, .readable = {p}, .handed = {p}};
  const CommandOutput run = Run("cat " + p + "/private.spec; echo; stat -c %u " + p + "/private.spec; "
                                "cp /usr/bin/true " + p + "/BUILD/setuid && chmod 4755 " + p + "/BUILD/setuid && "
                                "mkdir " + p + "/BUILD/tree && echo made",
                                policy);
  EXPECT_EQ(run.output, "private\n65534\nmade\n");
  for (const fs::path& f : {payload / "private.spec", payload / "BUILD", payload / "BUILD/setuid", payload / "BUILD/tree"}) {
    struct stat st;
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
    EXPECT_EQ(st.st_gid, 0u) << f;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << f;
  }
}

}  // namespace
}  // namespace trel
