#pragma once
// ExecuteWithTimeout: the one way the service runs an outside program.
//
//   CmdOptions options{.Name = "koji", .Args = {"--server", hub, "list-hosts"}, .LogCommand = true};
//   CommandOutput run = ExecuteWithTimeout(options, std::chrono::seconds(60));
//   if (run.error) ...   // a time-out is ErrorKind::kTimeout (its text contains "超时")
//
// The program gets an argument vector (no shell), a process group of its own,
// stdin from /dev/null and one pipe each for stdout and stderr. The output is
// every stdout line followed by every stderr line, each ending in "\n" (a CR
// before the LF is dropped; a last line without LF still counts). A line over
// 65,535 bytes stops the capture of its stream ("Output scanning error: ...")
// and the rest of that stream is drained (Capture::kCombinedBytes keeps the
// bytes as written instead, with no line limit); `output_cut` tells that
// something was lost. At the time limit the process gets
// SIGKILL. Safe to call from any number of threads; nothing outlives a call.

#include <chrono>

#include "exec/cmd_options.h"

namespace trel {

CommandOutput ExecuteWithTimeout(const CmdOptions& options, std::chrono::nanoseconds timeout);

// The program ExecuteWithTimeout runs for `name`: a name with a slash as
// given, a bare name the first executable file of that name in the absolute
// entries of PATH. Error: "exec: \"<name>\": executable file not found in $PATH".
Result<std::string> ResolveProgram(const std::string& name);

}  // namespace trel
