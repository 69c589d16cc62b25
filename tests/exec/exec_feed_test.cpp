// The newline-feeding runner used by the preparation tools.

#include "exec/exec_feed.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace trel {
namespace {

CmdOptions Bash(const std::string& script) { return CmdOptions{.Name = "bash", .Args = {"-c", script}}; }

TEST(ExecuteWithInput, AnswersEveryPromptWithAnEmptyLine) {
  // Three prompts, then a program that reads standard input to its end would
  // never finish: the stream is endless, so only count what was asked for.
  FeedResult run = ExecuteWithInput(Bash("read a; read b; printf 'continue? ' >&2; read c; echo \"[$a][$b][$c]\""));
  EXPECT_FALSE(run.Err);
  EXPECT_EQ(run.Stdout, "[][][]\n");
  EXPECT_EQ(run.Stderr, "continue? ");

  FeedResult many = ExecuteWithInput(CmdOptions{.Name = "head", .Args = {"-c", "1000000"}});
  EXPECT_FALSE(many.Err);
  EXPECT_EQ(many.Stdout, std::string(1000000, '\n'));
}

TEST(ExecuteWithInput, WithoutFeedStdinIsEmpty) {
  FeedResult run = ExecuteWithInput(CmdOptions{.Name = "cat"}, FeedOptions{.FeedNewlines = false});
  EXPECT_FALSE(run.Err);
  EXPECT_EQ(run.Stdout, "");
}

TEST(ExecuteWithInput, KeepsStreamsApartAndReportsTheEnd) {
  FeedResult run = ExecuteWithInput(Bash("echo out; echo err >&2; echo out2; exit 3"));
  EXPECT_EQ(run.Stdout, "out\nout2\n");
  EXPECT_EQ(run.Stderr, "err\n");
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Err->what(), "command execution failed: exit status 3");

  // A program that never reads its input ends normally (no SIGPIPE anywhere).
  EXPECT_FALSE(ExecuteWithInput(CmdOptions{.Name = "true"}).Err);
}

TEST(ExecuteWithInput, StartFailures) {
  FeedResult missing = ExecuteWithInput(CmdOptions{.Name = "no-such-program-xyz"});
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->what().rfind("start error: ", 0), 0u) << missing.Err->what();

  FeedResult no_dir = ExecuteWithInput(CmdOptions{.Name = "true", .Dir = "/nonexistent/dir/xyz"});
  ASSERT_TRUE(no_dir.Err);
  EXPECT_EQ(no_dir.Err->what().rfind("start error: ", 0), 0u) << no_dir.Err->what();
}

TEST(ExecuteWithInput, RunsInTheWorkingDirectory) {
  const std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  FeedResult run = ExecuteWithInput(CmdOptions{.Name = "pwd", .Dir = dir});
  EXPECT_EQ(run.Stdout, dir + "\n");
}

TEST(ExecuteWithInput, LimitKillsTheWholeProcessGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The child shell keeps standard output open through its own child.
  FeedResult run =
      ExecuteWithInput(Bash("echo started; sleep 30 & wait"), FeedOptions{.Limit = std::chrono::seconds(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(run.Stdout, "started\n");
  ASSERT_TRUE(run.Err);
  EXPECT_NE(run.Err->what().find("超时"), std::string::npos) << run.Err->what();
}

TEST(ExecuteWithInput, CapturesNoMoreThanTheCap) {
  FeedResult run = ExecuteWithInput(Bash("head -c 100000 /dev/zero; echo done >&2"),
                                    FeedOptions{.MaxCaptureBytes = 1000});
  EXPECT_FALSE(run.Err);
  EXPECT_EQ(run.Stdout.size(), 1000u);
  EXPECT_EQ(run.Stderr, "done\n");
}

}  // namespace
}  // namespace trel
