// A koji call with an account: the client logs in with its own --user and
// --password options, the password handed over in-process, never on its
// command line, in its environment or in the log.

#include "koji/koji_call.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "koji/fake_koji.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "S3cret-%pass";

// The kernel separates arguments and environment entries with NUL bytes. As newlines they let a
// search match a whole argument, such as "\n-c\n".
std::string ProcFile(const std::string& pid, const std::string& name) {
  std::string text = testing::ReadFile("/proc/" + pid + "/" + name);
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  return text;
}

// Words in command go before the "--" and those in values after it, so this becomes "taskinfo --
// 4711".
KojiCall TaskInfoAs(const std::string& user, const std::string& password) {
  return KojiCall{.server = "http://koji.test/kojihub",
                  .account = {.user = user, .password = password},
                  .command = {"taskinfo"},
                  .values = {"4711"}};
}

TEST(KojiCall, PasswordStaysOffTheCommandLineTheEnvironmentAndTheLog) {
  testing::FakeKoji koji;
  koji.Account("bp-user", kPassword);
  // Keeps the client alive long enough for its /proc entries to be read from this thread.
  koji.Answer("taskinfo.sleep", "2");
  koji.Answer("taskinfo.out", "State: open\n");
  testing::LogCapture log;

  // Declared before the thread that fills it, so it outlives the thread even when an assertion
  // returns early, as jthread joins on destruction. It is read only after the join.
  KojiRun run;
  std::jthread call([&] { run = RunKoji(TaskInfoAs("bp-user", kPassword), std::chrono::seconds(30)); });
  // While the stand-in runs: its command line and environment.
  std::string pid;
  // The pid file may be missing or empty at first, hence the polling. If the text is empty or only
  // newlines, find_last_not_of returns npos, npos + 1 wraps to 0, and the erase leaves an empty
  // string, so the wait goes on.
  ASSERT_TRUE(testing::WaitFor([&] {
    pid = testing::ReadFile(koji.dir() / "running.pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    return !pid.empty();
  }));
  // Both files must be read before the join, since they vanish with the process.
  const std::string cmdline = ProcFile(pid, "cmdline");
  const std::string environ = ProcFile(pid, "environ");
  call.join();
  ASSERT_FALSE(cmdline.empty()) << "the stand-in " << pid << " ended before its command line was read";

  EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
  // The newline in front lets an option in first place match too. Looking for the bare prefix also
  // catches a --password whose value is a separate argument.
  EXPECT_EQ(("\n" + cmdline).find("\n--password"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("\n-c\n"), std::string::npos) << cmdline;  // started through the launcher
  EXPECT_EQ(environ.find(kPassword), std::string::npos);
  ASSERT_TRUE(run.result.ok()) << run.result.error->what() << run.result.output;  // the hub accepted the login
  EXPECT_EQ(run.result.output, "State: open\n");
  // This text is meant for display: it names neither the launcher nor the password option.
  EXPECT_EQ(run.command_line,
            "koji --server=http://koji.test/kojihub --user=bp-user --authtype=password --force-auth taskinfo -- 4711");
  EXPECT_EQ(log.text().find(kPassword), std::string::npos) << log.text();
  // The log has a directory in front of the client's name that depends on the machine, so the
  // match starts at the slash.
  EXPECT_TRUE(log.Contains("/koji --server=http://koji.test/kojihub --user=bp-user --authtype=password --force-auth "
                           "taskinfo -- 4711"))
      << log.text();
  // The client got the password as its first global option and logged in.
  ASSERT_EQ(koji.Calls().size(), 1u);
  EXPECT_EQ(koji.Calls()[0],
            (std::vector<std::string>{"--password=******", "--server=http://koji.test/kojihub", "--user=bp-user",
                                      "--authtype=password", "--force-auth", "taskinfo", "--", "4711",
                                      "login: bp-user"}));
}

TEST(KojiCall, AnyPasswordReachesTheClientWhole) {
  // These values would suffer from careless passing: a leading dash read as an option, %(user)s
  // expanded as a configuration reference, or text cut at a newline. The hub compares the password
  // with the account's, so success means it arrived unaltered.
  for (const std::string password :
       {"-starts-like-an-option", "p%ss w0rd %(user)s", "two\nlines\n", "ünï cödé\t", "=", ""}) {
    testing::FakeKoji koji;
    koji.Account("bp-user", password);
    koji.Answer("taskinfo.out", "State: open\n");
    KojiRun run = RunKoji(TaskInfoAs("bp-user", password), std::chrono::seconds(30));
    EXPECT_TRUE(run.result.ok()) << "[" << password << "] " << run.result.output;
    EXPECT_EQ(koji.Calls().size(), 1u) << "[" << password << "]";
  }
}

TEST(KojiCall, WrongPasswordIsRefusedByTheHub) {
  testing::FakeKoji koji;
  koji.Account("bp-user", kPassword);
  koji.Answer("taskinfo.out", "State: open\n");
  KojiRun run = RunKoji(TaskInfoAs("bp-user", "wrong"), std::chrono::seconds(30));
  ASSERT_FALSE(run.result.ok());
  // The error holds only the exit status; the hub's reason is found in the output.
  EXPECT_EQ(run.result.error->what(), "command execution failed: exit status 1");
  EXPECT_NE(run.result.output.find("[ERROR] koji: AuthError: invalid username or password"), std::string::npos)
      << run.result.output;
}

TEST(KojiCall, ValuesFromOutsideCannotBecomeOptions) {
  testing::FakeKoji koji;
  koji.Answer("buildinfo.out", "No such build\n");
  KojiRun run = RunKoji(KojiCall{.server = "http://k/kojihub/", .topurl = "http://k/kojifiles",
                                 .command = {"buildinfo"}, .values = {"--help", "a b;c"}},
                        std::chrono::seconds(30));
  ASSERT_TRUE(run.result.ok()) << run.result.output;
  EXPECT_EQ(run.command_line, "koji --server=http://k/kojihub/ --topurl=http://k/kojifiles buildinfo -- --help a b;c");
  // command_line joins its parts with spaces and cannot show where "a b;c" begins or ends, so the
  // recorded arguments are checked as well. Without an account no login options are added.
  EXPECT_EQ(koji.Calls()[0], (std::vector<std::string>{"--server=http://k/kojihub/", "--topurl=http://k/kojifiles",
                                                        "buildinfo", "--", "--help", "a b;c", "login: none"}));
}

// A download runs in a directory that holds a package's files: none of them
// can stand in for a module of the client or its launcher.
TEST(KojiCall, WorkingDirectorySuppliesNoModules) {
  testing::FakeKoji koji;
  koji.Account("bp-user", kPassword);
  koji.Answer("download-task.out", "");
  testing::TempDir dir("hostile-download");
  const fs::path marker = dir / "imported";
  for (const char* module : {"runpy.py", "optparse.py", "logging.py", "configparser.py", "shutil.py", "koji.py"}) {
    // A planted module gives itself away twice: it writes its name to the marker and ends the
    // client with status 99.
    testing::WriteFile(dir / module, "open(" + std::string("'") + marker.string() + "', 'a').write('" + module +
                                         "\\n')\nraise SystemExit(99)\n");
  }
  KojiCall call = TaskInfoAs("bp-user", kPassword);
  call.command = {"download-task", "--all"};
  // Python started with -c normally searches the current directory first, which is how these files
  // could be picked up.
  call.dir = dir.path().string();
  KojiRun run = RunKoji(call, std::chrono::seconds(30));
  EXPECT_TRUE(run.result.ok()) << run.result.output;
  EXPECT_FALSE(fs::exists(marker)) << testing::ReadFile(marker);
  EXPECT_EQ(koji.CallsOf("download-task").size(), 1u);
}

// PATH is reduced to one temporary directory, so no koji installed elsewhere can be found. gtest
// builds a new fixture object per test, so the directory starts empty.
class KojiClientPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise not find their
  // programs.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The file has to be executable, or the search on PATH would pass over it and the "#!" checks
  // would not be reached.
  void Client(const std::string& text) {
    testing::WriteFile(dir_ / "koji", text);
    fs::permissions(dir_ / "koji", fs::perms::owner_all);
  }
  KojiRun Run() { return RunKoji(TaskInfoAs("u", "p"), std::chrono::seconds(30)); }

  testing::TempDir dir_{"koji-path"};
  std::string old_path_;
};

TEST_F(KojiClientPath, ClientThatCannotTakeThePasswordInProcessStartsNothing) {
  const std::string client = (dir_ / "koji").string();
  EXPECT_EQ(Run().result.error->what(), "start error: exec: \"koji\": executable file not found in $PATH");

  // The file is found and executable, but RunKoji takes the interpreter to launch from the "#!"
  // line and refuses without one.
  Client("echo " + std::string(kPassword) + "\n");
  KojiRun run = Run();
  EXPECT_FALSE(run.result.started);
  EXPECT_EQ(run.result.error->what(), "start error: koji client " + client + ": no \"#!\" line naming its interpreter");

  // A bare interpreter name is refused, not looked up on PATH.
  Client("#!python3\n");
  EXPECT_EQ(Run().result.error->what(),
            "start error: koji client " + client + ": its interpreter python3 is not an absolute path");
}

}  // namespace
}  // namespace trel
