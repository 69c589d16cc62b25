// The sandbox around a program: who it runs as, what it sees and may write,
// what environment it gets, and what outlives it.

#include "exec/sandbox.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exec/execute.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Gives each test a tree with one directory the sandbox may write, one it may only read and one
// the policy never mentions, and runs shell scripts against it.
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

}  // namespace
}  // namespace trel
