#pragma once
// Runs an outside program whose standard input receives an endless stream of
// empty lines (every prompt is answered with an empty answer), and keeps its
// standard output and standard error apart.
//
// A sibling of ExecuteWithTimeout for the preparation tools (rpmbuild -bp,
// dpkg-source): argument vector, no shell, working directory, a process group
// of its own. The caller reads the two streams separately because the service
// logs only a tool's standard output.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "exec/cmd_options.h"

namespace trel {

struct FeedOptions {
  bool FeedNewlines = true;  // stdin: endless "\n" (true) or the null device (false)
  // Killed (SIGKILL to its process group) when it runs longer; none: no limit.
  std::optional<std::chrono::seconds> Limit;
  // Each stream is kept up to this many bytes; the rest is read and dropped.
  size_t MaxCaptureBytes = 16u << 20;
};

struct FeedResult {
  std::string Stdout;
  std::string Stderr;
  // Absent when the program ran and exited with status 0. Otherwise "start
  // error: ...", "command execution failed: exit status N" (or "signal: NAME"),
  // or a time-out text with "超时".
  std::optional<Error> Err;
};

FeedResult ExecuteWithInput(const CmdOptions& command, const FeedOptions& feed = {});

}  // namespace trel
