/*
 * Pins the exact wording of the texts that accompany a command run: time limits, partial output,
 * wait statuses, masked command lines and errno values. No program is started; the functions get
 * literal limits, constructed wait statuses and option structs directly. The tests share no state,
 * so their order does not matter.
 */
#include "exec/command_text.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace trel {
namespace {

using std::chrono::seconds;

TEST(CommandTextTest, TimeLimitTextsForTheLimitsCallersUse) {
  struct Case {
    // The two texts format one limit differently: 7200 seconds is "2h0m0s" in the log, with zero
    // units kept after the first non-zero one, but plain "7200" in the error.
    seconds limit;
    const char* log_text;
    const char* error_text;
  } cases[] = {
      {seconds(60), "Command timed out after 1m0s, process was terminated", "60 秒后命令超时"},
      {seconds(120), "Command timed out after 2m0s, process was terminated", "120 秒后命令超时"},
      {seconds(600), "Command timed out after 10m0s, process was terminated", "600 秒后命令超时"},
      {seconds(7200), "Command timed out after 2h0m0s, process was terminated", "7200 秒后命令超时"},
      {seconds(1), "Command timed out after 1s, process was terminated", "1 秒后命令超时"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimedOutLogText(c.limit), c.log_text);
    EXPECT_EQ(TimeoutErrorText(c.limit), c.error_text);
  }
}

TEST(CommandTextTest, PartialOutputNamesAnEmptyCapture) {
  EXPECT_EQ(PartialOutputLogText(""), "Partial output before timeout:\n(no output captured before timeout)");
  EXPECT_EQ(PartialOutputLogText("a\nb\n"), "Partial output before timeout:\na\nb\n");
}

TEST(CommandTextTest, WaitStatusReadsLikeTheFailureCause) {
  struct Case {
    // Packed as waitpid delivers it, the exit code above the low byte and the signal in it: exit
    // code 2 is 512.
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), ""},
      {W_EXITCODE(2, 0), "exit status 2"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGHUP), "signal: hangup"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, SIGSEGV), "signal: segmentation fault"},
      {W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {W_EXITCODE(0, 40), "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitStatusText(c.status), c.text) << c.status;
}

TEST(CommandTextTest, LoggedCommandLineMasksSecrets) {
  CmdOptions o{.Name = "koji", .Args = {"--user", "bp", "--password", "s3cr3t", "--token=tok-9"}};
  // The empty entry has to be skipped, as an empty string would match at every position.
  o.Secrets = {"s3cr3t", "tok-9", ""};
  EXPECT_EQ(CommandLineForLog(o), "koji --user bp --password ****** --token=******");
  EXPECT_EQ(CommandLineForLog(CmdOptions{.Name = "true"}), "true ");
  // Each occurrence is masked separately, so two adjacent ones give twelve asterisks.
  EXPECT_EQ(MaskSecrets("a s3cr3ts3cr3t b", {"s3cr3t"}), "a ************ b");
}

TEST(CommandTextTest, ErrnoTextIsLowerCase) { EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory"); }

}  // namespace
}  // namespace trel
