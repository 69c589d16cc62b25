#pragma once
// Runs something that is meant to end the process, in a child process, and
// reports how the child ended and how long it took. Unlike a death test it
// never waits for ever: a child still alive at the limit is killed and
// reported as such. The limit stretches with TREL_TEST_TIME_SCALE
// (support/wait_for.h).
//
//   ProcessEnd end = RunUntilExit([] { ExitProcess(3); }, std::chrono::seconds(1));
//   EXPECT_TRUE(end.exited) << end.Describe();
//   EXPECT_EQ(end.status, 3);
//
// RunCommandUntilExit does the same for a program (argument vector, working
// directory, extra environment).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trel::testing {

struct ProcessEnd {
  bool exited = false;        // ended by exit/_exit (not a signal, not killed at the limit)
  int status = -1;            // its exit status
  bool killed_at_limit = false;
  int signal = 0;             // the signal that ended it, if one did
  std::chrono::milliseconds took{0};
  std::string output;         // standard output and standard error, as written

  std::string Describe() const;
};

// Forks; the child runs `body` (standard output and error go to a pipe) and,
// should `body` return, exits with status 99.
ProcessEnd RunUntilExit(const std::function<void()>& body, std::chrono::milliseconds limit);

ProcessEnd RunCommandUntilExit(const std::vector<std::string>& argv, const std::string& dir,
                               const std::vector<std::string>& env, std::chrono::milliseconds limit);

}  // namespace trel::testing
