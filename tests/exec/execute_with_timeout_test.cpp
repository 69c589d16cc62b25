#include "exec/execute.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/processes.h"
#include "support/wait_for.h"

namespace trel {
namespace {

using std::chrono::seconds;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// The default limit of 20 seconds only stops a hang; tests about the limit pass their own. Command
// logging is switched on so that a LogCapture in the calling test has lines to find.
CommandOutput Bash(const std::string& script, std::chrono::nanoseconds limit = seconds(20)) {
  return ExecuteWithTimeout(CmdOptions{.Name = "bash", .Args = {"-c", script}, .LogCommand = true}, limit);
}

// Returns fractional seconds, so a run of 3.4 s fails a bound of 3.0 instead of being truncated to
// 3.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ExecuteWithTimeoutTest, QuietSuccess) {
  LogCapture log;
  CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "true", .LogCommand = true}, seconds(10));
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(run.error);
  // The blank before the line end separates the name from the arguments and stays even when there
  // are none.
  EXPECT_TRUE(log.Contains("[info] true \n"));
  EXPECT_TRUE(log.Contains("[info] Command started with PID: "));
  EXPECT_TRUE(log.Contains("[info] Command completed successfully"));
}

TEST(ExecuteWithTimeoutTest, StdoutLinesThenStderrLines) {
  LogCapture log;
  // Repeated because the streams arrive through separate pipes: an order that depended on
  // scheduling might come out right once. The script writes b before c, yet all of stdout has to
  // precede stderr.
  for (int i = 0; i < 5; ++i) {
    CommandOutput run = Bash("echo a; echo b >&2; sleep 0.01; echo c");
    EXPECT_EQ(run.output, "a\nc\nb\n");
    EXPECT_FALSE(run.error);
  }
  EXPECT_TRUE(log.Contains("[debug] PROCESS OUTPUT: b"));
}

TEST(ExecuteWithTimeoutTest, LineEndsAreNormalised) {
  // The raw string leaves the backslashes for the shell's printf. Stdout becomes x, y, an empty
  // line and last; the final line gets an LF the program never wrote, so e1 does not run into it.
  CommandOutput run = Bash(R"(printf 'x\r\ny\r\n\nlast'; printf 'e1\r\ne2' >&2)");
  EXPECT_EQ(run.output, "x\ny\n\nlast\ne1\ne2\n");
  EXPECT_FALSE(run.error);
}

TEST(ExecuteWithTimeoutTest, ArgumentsReachTheProgramUnchanged) {
  // printf reuses its format for every further argument, so five arguments give five bracketed
  // lines. An argument that was split, dropped or expanded on the way would change the number of
  // lines or their text.
  CommandOutput run = ExecuteWithTimeout(
      CmdOptions{.Name = "printf", .Args = {"[%s]\n", "a b", "$(id)", "'q'", "", "*"}}, seconds(10));
  EXPECT_EQ(run.output, "[a b]\n[$(id)]\n['q']\n[]\n[*]\n");
}

TEST(ExecuteWithTimeoutTest, NonZeroExitKeepsOutputAndCause) {
  LogCapture log;
  CommandOutput run = Bash("echo one; exit 2");
  EXPECT_EQ(run.output, "one\n");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "command execution failed: exit status 2");
  // The cause carries the bare status text, which the log line uses, while the outer error adds
  // the prefix. The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(run.error->cause(), nullptr);
  EXPECT_EQ(run.error->cause()->what(), "exit status 2");
  EXPECT_TRUE(log.Contains("[warning] Command failed with error: exit status 2"));
}

TEST(ExecuteWithTimeoutTest, EndedBySignal) {
  // Inside the script $$ is the shell's own process ID, so bash itself dies from the signal. A
  // signal that hit only a child of bash would reach the caller as an ordinary exit status.
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"kill -TERM $$", "command execution failed: signal: terminated"},
      {"kill -KILL $$", "command execution failed: signal: killed"},
      {"kill -HUP $$", "command execution failed: signal: hangup"},
  };
  for (const Case& c : cases) {
    CommandOutput run = Bash(c.script);
    ASSERT_TRUE(run.error) << c.script;
    EXPECT_EQ(run.error->what(), c.error);
  }
}

TEST(ExecuteWithTimeoutTest, TimeLimitKillsASilentProgram) {
  LogCapture log;
  const auto start = Clock::now();
  CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "sleep", .Args = {"30"}, .LogCommand = true}, seconds(1));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(run.output, "");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "1 秒后命令超时");
  EXPECT_NE(run.error->what().find("超时"), std::string::npos);
  EXPECT_TRUE(log.Contains("[info] Command timed out after 1s, process was terminated"));
  EXPECT_TRUE(log.Contains("[info] Partial output before timeout:\n(no output captured before timeout)"));
  // A time-out has its own log lines; the general failure line must not report the same end a
  // second time.
  EXPECT_FALSE(log.Contains("Command failed"));
}

TEST(ExecuteWithTimeoutTest, TimeLimitReturnsWhatWasPrinted) {
  LogCapture log;
  // The unfinished "half" is missing from the expected output: at a time-out only whole lines
  // count, whereas after a normal end such a rest is kept and gets an LF.
  CommandOutput run = Bash("echo one; echo two >&2; printf half; exec sleep 30", seconds(1));
  EXPECT_EQ(run.output, "one\ntwo\n");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "1 秒后命令超时");
  EXPECT_TRUE(log.Contains("Partial output before timeout:\none\ntwo\n"));
}

TEST(ExecuteWithTimeoutTest, TimeLimitStopsAnEndlessFlood) {
  LogCapture log;  // keeps the megabytes of partial output off stderr
  const auto start = Clock::now();
  CommandOutput run = Bash("while :; do echo line; done", seconds(1));
  EXPECT_LT(SecondsSince(start), 5.0);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "1 秒后命令超时");
  EXPECT_GT(run.output.size(), 0u);
  // The kill can strike in the middle of a write, but the output still has to end with a whole
  // line, which is five bytes here including its LF.
  EXPECT_EQ(run.output.substr(run.output.size() - 5), "line\n");
}

TEST(ExecuteWithTimeoutTest, FloodOnBothStreamsIsReadCompletely) {
  // Each stream alone is far more than a pipe holds: reading one while the
  // other fills would stall the program. Splitting 2,000,000 lines takes an
  // instrumented build tens of seconds: the limit only catches a stall.
  CommandOutput run =
      Bash("yes out | head -c 4000000 & yes err | head -c 4000000 >&2; wait", testing::Scaled(seconds(30)));
  ASSERT_FALSE(run.error) << run.error->what();
  // Lines of "out" and "err" are 4 bytes with their LF, so each 4,000,000-byte stream is exactly
  // 1,000,000 whole lines and no LF is added. Stdout fills offsets 0 to 3,999,999, which puts the
  // first "err" at 4,000,000 and the last "out" at 3,999,996.
  ASSERT_EQ(run.output.size(), 8000000u);
  EXPECT_EQ(run.output.find("err"), 4000000u);
  EXPECT_EQ(run.output.rfind("out"), 4000000u - 4);
}

TEST(ExecuteWithTimeoutTest, OverlongLineStopsCaptureOfItsStreamOnly) {
  LogCapture log;
  const auto start = Clock::now();
  CommandOutput run = Bash(
      "echo before; head -c 70000 /dev/zero | tr '\\0' x; echo; yes after | head -c 2000000; echo problem >&2; "
      "sleep 0.2; echo tail >&2",
      seconds(20));
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "before\nproblem\ntail\n");
  EXPECT_TRUE(run.output_cut);
  EXPECT_EQ(log.Count("[warning] Output scanning error: "), 1);
  EXPECT_TRUE(log.Contains("Command completed successfully"));
}

TEST(ExecuteWithTimeoutTest, LineOfExactlyTheLimitIsKept) {
  CommandOutput run = Bash("head -c 65535 /dev/zero | tr '\\0' y; printf '\\r\\nz\\n'");
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, std::string(65535, 'y') + "\nz\n");
  EXPECT_FALSE(run.output_cut);
}

// Byte capture keeps what was written whole, long lines, CRs and a last line
// without LF included, in write order; only its byte cap cuts it.
TEST(ExecuteWithTimeoutTest, ByteCaptureKeepsEverythingWritten) {
  LogCapture log;
  const std::string script =
      "echo 'sum; 0 errors'; sleep 0.05; head -c 70000 /dev/zero | tr '\\0' x >&2; printf '\\r\\n'; sleep 0.05; "
      "printf 'sum; 5 errors'";
  const CommandOutput run = ExecuteWithTimeout(
      CmdOptions{.Name = "bash", .Args = {"-c", script}, .Output = Capture::kCombinedBytes}, seconds(20));
  EXPECT_FALSE(run.error);
  EXPECT_FALSE(run.output_cut);
  EXPECT_EQ(run.output, "sum; 0 errors\n" + std::string(70000, 'x') + "\r\nsum; 5 errors");
  EXPECT_FALSE(log.Contains("Output scanning error")) << log.text();

  const CommandOutput capped = ExecuteWithTimeout(
      CmdOptions{.Name = "bash", .Args = {"-c", script}, .Output = Capture::kCombinedBytes, .MaxOutputBytes = 20000},
      seconds(20));
  EXPECT_TRUE(capped.output_cut);
  EXPECT_EQ(capped.output, "sum; 0 errors\n" + std::string(20000 - 14, 'x'));
}

TEST(ExecuteWithTimeoutTest, StartFailures) {
  const std::string text_file = std::filesystem::temp_directory_path() / "execpkg-not-executable.txt";
  std::ofstream(text_file) << "#!/bin/sh\necho hi\n";
  // The content is a valid script, so the missing execute permission is the one thing that can
  // stop it.
  std::filesystem::permissions(text_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    CmdOptions options;
    // Null means that only the start of the message is compared, because the rest contains the
    // path of the temporary directory.
    const char* error;
  } cases[] = {
      {{.Name = "no-such-program-trel"}, R"(start error: exec: "no-such-program-trel": executable file not found in $PATH)"},
      {{.Name = ""}, R"(start error: exec: "": executable file not found in $PATH)"},
      {{.Name = "/nonexistent/prog"}, "start error: fork/exec /nonexistent/prog: no such file or directory"},
      {{.Name = "true", .Dir = "/nonexistent/dir"}, "start error: chdir /nonexistent/dir: no such file or directory"},
      {{.Name = text_file}, nullptr},
  };
  for (Case& c : cases) {
    LogCapture log;
    c.options.LogCommand = true;
    CommandOutput run = ExecuteWithTimeout(c.options, seconds(5));
    EXPECT_EQ(run.output, "");
    ASSERT_TRUE(run.error) << c.options.Name;
    if (c.error) {
      EXPECT_EQ(run.error->what(), c.error);
    } else {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(run.error->what().rfind("start error: fork/exec ", 0), 0u) << run.error->what();
    }
    // No program ran, so neither a PID line nor a failure line may appear; the caller learns of
    // the problem from the returned error.
    EXPECT_FALSE(log.Contains("Command started"));
    EXPECT_FALSE(log.Contains("Command failed"));
  }
  std::filesystem::remove(text_file);
}

TEST(ExecuteWithTimeoutTest, WorkingDirectoryAndRelativeProgram) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "execpkg-wd";
  std::filesystem::create_directories(dir);
  // The temporary stream closes the file at the end of this statement. That has to happen before
  // the run, as Linux refuses to execute a file that is still open for writing.
  std::ofstream(dir / "hello.sh") << "#!/bin/sh\npwd\n";
  std::filesystem::permissions(dir / "hello.sh", std::filesystem::perms::owner_all);
  // The relative name exists only below Dir, so the child must change directory before it executes
  // the program.
  CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "./hello.sh", .Dir = dir.string()}, seconds(5));
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(ExecuteWithTimeoutTest, SecretsNeverReachTheLog) {
  LogCapture log;
  CmdOptions o{.Name = "echo", .Args = {"--password", "Pa55-word", "--token=tk_123"}, .LogCommand = true};
  // One secret is an argument of its own, the other sits inside "--token=...", so masking has to
  // work on substrings and not on whole arguments. Since echo prints its arguments, both also
  // return as program output and must be masked on that path as well.
  o.Secrets = {"Pa55-word", "tk_123"};
  CommandOutput run = ExecuteWithTimeout(o, seconds(5));
  EXPECT_TRUE(log.Contains("[info] echo --password ****** --token=******\n"));
  EXPECT_TRUE(log.Contains("PROCESS OUTPUT: --password ****** --token=******"));
  EXPECT_FALSE(log.Contains("Pa55-word"));
  EXPECT_FALSE(log.Contains("tk_123"));
  // The caller still gets the program's real output.
  EXPECT_EQ(run.output, "--password Pa55-word --token=tk_123\n");

  // Nor through the partial output of a time-out.
  CmdOptions slow{.Name = "bash", .Args = {"-c", "echo \"$1\"; exec sleep 30", "_", "Pa55-word"}};
  // With -c, bash takes "_" as $0, so the secret becomes $1. LogCommand is off for this run, yet a
  // time-out still logs the partial output, and that text needs masking too.
  slow.Secrets = {"Pa55-word"};
  run = ExecuteWithTimeout(slow, seconds(1));
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(log.Contains("Partial output before timeout:\n******\n"));
  EXPECT_FALSE(log.Contains("Pa55-word"));
}

TEST(ExecuteWithTimeoutTest, ExtraEnvironmentEntries) {
  setenv("TREL_EXEC_TEST_A", "service", 1);
  // In the first run the second variable is unset and vanishes from the unquoted echo.
  // ${HOME:+home} prints "home" if HOME is set and not empty, which shows that the inherited
  // environment is still there.
  CmdOptions o{.Name = "bash", .Args = {"-c", "echo $TREL_EXEC_TEST_A $TREL_EXEC_TEST_B ${HOME:+home}"}};
  EXPECT_EQ(ExecuteWithTimeout(o, seconds(5)).output, "service home\n");
  // A given entry replaces the inherited one of the same name. Only the first equals sign
  // separates name and value, so the second variable holds "b=c".
  o.Env = {"TREL_EXEC_TEST_A=caller", "TREL_EXEC_TEST_B=b=c"};
  EXPECT_EQ(ExecuteWithTimeout(o, seconds(5)).output, "caller b=c home\n");
  unsetenv("TREL_EXEC_TEST_A");
}

TEST(ExecuteWithTimeoutTest, CleanEnvironmentHoldsOnlyTheGivenEntries) {
  setenv("TREL_EXEC_TEST_A", "service", 1);
  // The absolute path makes the start independent of any PATH lookup. env prints exactly what it
  // received, so one inherited variable would already break the comparison.
  CmdOptions o{.Name = "/usr/bin/env", .Env = {"PATH=/usr/bin", "ONLY=this"}, .CleanEnv = true};
  EXPECT_EQ(ExecuteWithTimeout(o, seconds(5)).output, "PATH=/usr/bin\nONLY=this\n");
  // An empty list together with CleanEnv means an empty environment, not a return to the inherited
  // one.
  o.Env.clear();
  EXPECT_EQ(ExecuteWithTimeout(o, seconds(5)).output, "");
  unsetenv("TREL_EXEC_TEST_A");
}

TEST(ExecuteWithTimeoutTest, ChildSetting) {
  // Own process group, stdin from /dev/null, no descriptor of ours leaks in.
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A descriptor below 3 would be a standard stream, which the child has in any case, and the leak
  // check would prove nothing.
  ASSERT_GE(leaked, 3);
  // The fifth field of /proc/PID/stat is the process group, and it equals the PID when the program
  // leads its own group. cat returns at once only if stdin is at its end. The closing "true" keeps
  // the exit status at 0 when the descriptor test fails, which is the desired outcome.
  CommandOutput run = Bash(
      "read -r _ _ _ _ pgid _ < /proc/$$/stat; [ \"$pgid\" = \"$$\" ] && echo own-group; "
      "cat; echo stdin-done; [ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked; true");
  close(leaked);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "own-group\nstdin-done\n");
}

TEST(ExecuteWithTimeoutTest, BackgroundChildHoldingThePipeIsNotWaitedFor) {
  const auto start = Clock::now();
  // The background sleep inherits both pipes, so end of file would come only after 5 seconds. The
  // 3-second bound proves that the exit of bash ends the call, and the unfinished last line must
  // still be delivered.
  CommandOutput run = Bash("sleep 5 & echo started; printf 'no line end'", seconds(20));
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "started\nno line end\n");
}

TEST(ExecuteWithTimeoutTest, ClosedPipesDoNotEndTheWaitEarly) {
  // Both pipes reach end of file about 0.3 s before the exit. Taking that for the end of the
  // program would lose exit status 3.
  CommandOutput run = Bash("echo x; exec >&- 2>&-; sleep 0.3; exit 3");
  EXPECT_EQ(run.output, "x\n");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "command execution failed: exit status 3");

  const auto start = Clock::now();
  // With no pipe left to watch, the limit must still fire while the call waits for the exit alone.
  run = Bash("exec >&- 2>&-; exec sleep 30", seconds(1));
  EXPECT_LT(SecondsSince(start), 5.0);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "1 秒后命令超时");
}

TEST(ExecuteWithTimeoutTest, ManyThreadsAtOnceAndEveryChildReaped) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        // The number is unique to each call, for example 307 for run 7 of thread 3, so output that
        // strayed into another call is noticed.
        const std::string id = std::to_string(t * 100 + i);
        CommandOutput run = ExecuteWithTimeout(CmdOptions{.Name = "bash", .Args = {"-c", "echo $1; echo e$1 >&2", "_", id}},
                                               seconds(20));
        if (run.error || run.output != id + "\ne" + id + "\n") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a PID for an unreaped one. Only -1
  // with ECHILD means that no child is left at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether a process whose command line holds `marker` is alive.
bool ProcessWithArgumentAlive(const std::string& marker) {
  for (testing::ProcessInfo& p : testing::RunningProcesses()) {
    for (char& c : p.cmdline) {
      if (c == '\0') c = ' ';
    }
    if (p.cmdline.find(marker) != std::string::npos && p.cmdline.find("bash") == std::string::npos) return true;
  }
  return false;
}

TEST(ExecuteWithTimeoutTest, TheLimitKillsEverythingInTheGroup) {
  // Both sleeps belong to the program's process group.
  const auto start = Clock::now();
  CommandOutput run = Bash("sleep 47.1 & sleep 48.1", seconds(1));
  // Far less than the sleeps: the call ended at its limit, however busy the
  // machine is.
  EXPECT_LT(SecondsSince(start), 20.0);
  EXPECT_TRUE(run.timed_out);
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->Is(ErrorKind::kTimeout)) << run.error->what();
  EXPECT_FALSE(ProcessWithArgumentAlive("sleep 47.1"));
  EXPECT_FALSE(ProcessWithArgumentAlive("sleep 48.1"));
}

TEST(ExecuteWithTimeoutTest, AGrandchildInItsOwnSessionCannotHoldTheCall) {
  // setsid leaves the group; the grandchild keeps standard output open and
  // keeps writing. The call still returns at its limit, and after a normal
  // end at once.
  const auto start = Clock::now();
  CommandOutput run = Bash("setsid bash -c 'while sleep 0.01; do echo tick; done; sleep 20.3' & sleep 30", seconds(1));
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_TRUE(run.timed_out);

  const auto start2 = Clock::now();
  // 400 rounds of 0.05 s keep the grandchild writing for at least 20 seconds, so waiting for end
  // of file would miss the 3-second bound by far.
  CommandOutput ended = Bash("setsid bash -c 'for i in $(seq 400); do echo tick; sleep 0.05; done' & echo done");
  EXPECT_LT(SecondsSince(start2), 3.0);
  EXPECT_FALSE(ended.error);
  // The grandchild's first lines may come before or after the parent's.
  EXPECT_NE(ended.output.find("done\n"), std::string::npos) << ended.output;
  (void)system("pkill -f 'seq 400' ; pkill -f 'sleep 20.3'");
}

TEST(ExecuteWithTimeoutTest, StructuredResult) {
  CommandOutput ok = Bash("exit 0");
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_FALSE(ok.signal);
  EXPECT_FALSE(ok.timed_out);

  CommandOutput failed = Bash("exit 7");
  EXPECT_EQ(failed.exit_status, 7);
  EXPECT_EQ(failed.error->what(), "command execution failed: exit status 7");

  CommandOutput killed = Bash("kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM);
  // After a death by signal exit_status must test false, the mirror image of the normal exit
  // above, where signal does.
  EXPECT_FALSE(killed.exit_status);

  CommandOutput limit = Bash("sleep 5", std::chrono::milliseconds(300));
  EXPECT_TRUE(limit.timed_out);
  // The lower bound catches a limit that fires early, the upper one a call that sits out the whole
  // 5-second sleep.
  EXPECT_GE(limit.run_time, std::chrono::milliseconds(300));
  EXPECT_LT(limit.run_time, std::chrono::milliseconds(3000));

  CommandOutput missing = ExecuteWithTimeout(CmdOptions{.Name = "no-such-program-xyz"}, seconds(5));
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.exit_status);
}

struct CaptureCase {
  const char* label;
  Capture mode;
  // Exit statuses that must not produce an error; with an empty list, status 64 does.
  std::vector<int> accept;
  const char* script;
  const char* output;
  const char* error;  // "" for none
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; a failure then shows the label.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.label; }

class CaptureModes : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureModes, OutputAndEnd) {
  const CaptureCase& c = GetParam();
  CommandOutput run = ExecuteWithTimeout(
      CmdOptions{.Name = "bash", .Args = {"-c", c.script}, .Output = c.mode, .AcceptExitStatus = c.accept}, seconds(20));
  EXPECT_EQ(run.output, c.output);
  // A run without an error maps to "", so one comparison checks both whether there is an error and
  // its text.
  EXPECT_EQ(run.error ? run.error->what() : "", c.error);
}

// The writes are spaced so that "write order" is well defined.
constexpr const char* kInterleaved = "echo a; sleep 0.05; echo b >&2; sleep 0.05; echo c; exit 64";

// The signal row lists 9, the number of SIGKILL, and 137, the 128 + 9 a shell would report, and
// still expects an error. Test names use the index because the labels contain blanks and commas,
// which GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Exec, CaptureModes,
    ::testing::Values(
        CaptureCase{"stdout then stderr", Capture::kStdoutThenStderr, {}, kInterleaved, "a\nc\nb\n",
                    "command execution failed: exit status 64"},
        CaptureCase{"stdout only", Capture::kStdoutOnly, {}, kInterleaved, "a\nc\n",
                    "command execution failed: exit status 64"},
        CaptureCase{"combined in write order", Capture::kCombined, {}, kInterleaved, "a\nb\nc\n",
                    "command execution failed: exit status 64"},
        CaptureCase{"64 accepted", Capture::kCombined, {64}, kInterleaved, "a\nb\nc\n", ""},
        CaptureCase{"1 accepted, 2 is not", Capture::kStdoutOnly, {1}, "echo x; exit 2", "x\n",
                    "command execution failed: exit status 2"},
        CaptureCase{"a signal is never accepted", Capture::kStdoutOnly, {9, 137}, "kill -KILL $$", "",
                    "command execution failed: signal: killed"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ExecuteWithTimeoutTest, NoTimeLimit) {
  // The pause makes the program outlast a limit that was mistakenly treated as zero.
  CommandOutput run = Bash("sleep 0.2; echo done", kNoTimeLimit);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "done\n");
}

TEST(ExecuteWithTimeoutTest, FeedAnswersEveryPromptWithAnEmptyLine) {
  CmdOptions o{.Name = "bash",
               .Args = {"-c", "read a; read b; printf 'continue? ' >&2; read c; echo \"[$a][$b][$c]\""},
               .FeedNewlines = true};
  CommandOutput run = ExecuteWithTimeout(o, seconds(20));
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "[][][]\ncontinue? \n");

  // 100,000 newlines exceed the 64 KiB a Linux pipe holds by default, so the feed has to keep
  // writing while the program reads.
  CommandOutput many = ExecuteWithTimeout(
      CmdOptions{.Name = "bash", .Args = {"-c", "head -c 100000 | wc -c"}, .FeedNewlines = true}, seconds(20));
  EXPECT_EQ(many.output, "100000\n");
  // A program that never reads its input ends normally (no SIGPIPE anywhere).
  EXPECT_FALSE(ExecuteWithTimeout(CmdOptions{.Name = "true", .FeedNewlines = true}, seconds(20)).error);
}

TEST(ExecuteWithTimeoutTest, InputIsTheTextThenEndOfFile) {
  // Larger than a socket buffer: sent in pieces as the program reads.
  const std::string big(300000, 'x');
  for (const std::string& text : {std::string("s3cret\nsecond line"), std::string(), big}) {
    CommandOutput run = ExecuteWithTimeout(
        CmdOptions{.Name = "bash", .Args = {"-c", "wc -c; read -r more || echo eof"}, .Input = text}, seconds(20));
    EXPECT_FALSE(run.error) << run.error->what();
    EXPECT_EQ(run.output, std::to_string(text.size()) + "\neof\n");
  }
  // Never logged, and a program that does not read it ends normally.
  LogCapture log;
  CmdOptions quiet{.Name = "true", .LogCommand = true, .Input = "s3cret"};
  EXPECT_FALSE(ExecuteWithTimeout(quiet, seconds(20)).error);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
}

TEST(ExecuteWithTimeoutTest, OutputCap) {
  CmdOptions o{.Name = "bash", .Args = {"-c", "yes | head -c 100000; echo done >&2"}, .MaxOutputBytes = 1000};
  CommandOutput run = ExecuteWithTimeout(o, seconds(20));
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output.size(), 1000u + 5u);  // 1000 bytes of stdout lines, then stderr's "done\n"
  EXPECT_TRUE(run.output_cut);
}

TEST(ExecuteWithTimeoutTest, AWatchEndsTheRunAsATimeLimitWould) {
  // The watch looks at a file the program writes: once it is there, the run
  // is over, the program's whole group with it.
  const std::string flag = ::testing::TempDir() + "trel-watch-" + std::to_string(::getpid());
  std::filesystem::remove(flag);
  int looks = 0;
  CmdOptions o{.Name = "bash",
               .Args = {"-c", "echo before; touch " + flag + "; sleep 300 & exec sleep 300"},
               .WatchEvery = std::chrono::milliseconds(20)};
  o.Watch = [&]() -> std::optional<std::string> {
    ++looks;
    if (std::filesystem::exists(flag)) return "the flag is up";
    return std::nullopt;
  };
  LogCapture log;
  const auto start = Clock::now();
  const CommandOutput run = ExecuteWithTimeout(o, testing::Scaled(seconds(120)));
  std::filesystem::remove(flag);
  EXPECT_LT(Clock::now() - start, testing::Scaled(seconds(60)));
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.timed_out);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->what(), "command stopped: the flag is up");
  EXPECT_EQ(run.error->what().find("超时"), std::string::npos);
  EXPECT_EQ(run.output, "before\n");
  EXPECT_GE(looks, 1);
  EXPECT_TRUE(log.Contains("[info] Command stopped, process was terminated: the flag is up"));

  // A watch that never objects changes nothing about a normal end.
  int quiet_looks = 0;
  CmdOptions quiet{.Name = "bash", .Args = {"-c", "sleep 0.3; echo done"}, .WatchEvery = std::chrono::milliseconds(10)};
  quiet.Watch = [&]() -> std::optional<std::string> {
    ++quiet_looks;
    return std::nullopt;
  };
  const CommandOutput ended = ExecuteWithTimeout(quiet, seconds(20));
  EXPECT_FALSE(ended.error);
  EXPECT_FALSE(ended.stopped);
  EXPECT_EQ(ended.output, "done\n");
  EXPECT_GE(quiet_looks, 1);
}

}  // namespace
}  // namespace trel
