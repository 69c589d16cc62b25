// A koji call with an account: the password reaches the client only through
// the private login file, never its command line, environment or the log.

#include "koji/koji_call.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "koji/fake_koji.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "S3cret-%pass";

std::string ProcFile(const std::string& pid, const std::string& name) {
  std::string text = testing::ReadFile("/proc/" + pid + "/" + name);
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  return text;
}

TEST(KojiCall, PasswordStaysOffTheCommandLineTheEnvironmentAndTheLog) {
  testing::FakeKoji koji;
  koji.Account("bp-user", kPassword);
  koji.Answer("taskinfo.sleep", "2");
  koji.Answer("taskinfo.out", "State: open\n");
  testing::LogCapture log;

  KojiRun run;
  std::jthread call([&] {
    run = RunKoji(KojiCall{.server = "http://koji.test/kojihub",
                           .account = {.user = "bp-user", .password = kPassword},
                           .command = {"taskinfo"},
                           .values = {"4711"}},
                  std::chrono::seconds(30));
  });
  // While the stand-in runs: its command line, environment and login file.
  std::string pid;
  ASSERT_TRUE(testing::WaitFor([&] {
    pid = testing::ReadFile(koji.dir() / "running.pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    return !pid.empty();
  }));
  const std::string cmdline = ProcFile(pid, "cmdline");
  const std::string environ = ProcFile(pid, "environ");
  ASSERT_FALSE(cmdline.empty()) << "the stand-in " << pid << " ended before its command line was read";
  const size_t at = cmdline.find("--config=");
  ASSERT_NE(at, std::string::npos) << cmdline;
  const std::string login_file = cmdline.substr(at + 9, cmdline.find('\n', at) - at - 9);
  struct stat st {};
  ASSERT_EQ(::stat(login_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  call.join();

  EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("bp-user"), std::string::npos) << cmdline;
  EXPECT_EQ(environ.find(kPassword), std::string::npos);
  EXPECT_FALSE(fs::exists(login_file));
  ASSERT_TRUE(run.result.ok()) << run.result.error->what();  // the stand-in accepted the login
  EXPECT_EQ(run.result.output, "State: open\n");
  EXPECT_EQ(run.command_line.find(kPassword), std::string::npos);
  EXPECT_EQ(log.text().find(kPassword), std::string::npos) << log.text();
  EXPECT_TRUE(log.Contains("koji --server=http://koji.test/kojihub --config=")) << log.text();
  ASSERT_EQ(koji.Calls().size(), 1u);
  EXPECT_EQ(koji.Calls()[0], (std::vector<std::string>{"--server=http://koji.test/kojihub", "--config=<login file>",
                                                        "taskinfo", "--", "4711", "login: bp-user"}));
}

TEST(KojiCall, WrongPasswordIsRefusedByTheHub) {
  testing::FakeKoji koji;
  koji.Account("bp-user", kPassword);
  koji.Answer("taskinfo.out", "State: open\n");
  KojiRun run = RunKoji(KojiCall{.server = "http://koji.test/kojihub",
                                 .account = {.user = "bp-user", .password = "wrong"},
                                 .command = {"taskinfo"},
                                 .values = {"1"}},
                        std::chrono::seconds(30));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error->what(), "command execution failed: exit status 1");
  EXPECT_NE(run.result.output.find("fake koji: login failed"), std::string::npos);
}

TEST(KojiCall, ValuesFromOutsideCannotBecomeOptions) {
  testing::FakeKoji koji;
  koji.Answer("buildinfo.out", "No such build\n");
  KojiRun run = RunKoji(KojiCall{.server = "http://k/kojihub/", .topurl = "http://k/kojifiles",
                                 .command = {"buildinfo"}, .values = {"--help", "a b;c"}},
                        std::chrono::seconds(30));
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.command_line, "koji --server=http://k/kojihub/ --topurl=http://k/kojifiles buildinfo -- --help a b;c");
  EXPECT_EQ(koji.Calls()[0], (std::vector<std::string>{"--server=http://k/kojihub/", "--topurl=http://k/kojifiles",
                                                        "buildinfo", "--", "--help", "a b;c", "login: none"}));
}

TEST(KojiCall, LoginFileThatCannotBeWrittenStartsNothing) {
  testing::FakeKoji koji;
  KojiRun run = RunKoji(KojiCall{.server = "http://k/kojihub", .account = {.user = "u", .password = "p\nuser = root"},
                                 .command = {"taskinfo"}, .values = {"1"}},
                        std::chrono::seconds(30));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error->what(), "start error: koji login file: the user name or password holds a line break");
  EXPECT_TRUE(koji.Calls().empty());
}

}  // namespace
}  // namespace trel
