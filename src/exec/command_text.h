#pragma once
// The texts the command runner logs and returns, kept apart so their exact
// form can be checked without running anything for minutes.

#include <chrono>
#include <string>
#include <string_view>

#include "exec/cmd_options.h"

namespace trel {

// Name, one space, the arguments joined by single spaces; every secret value
// replaced by "******".
std::string CommandLineForLog(const CmdOptions& options);

// `text` with every occurrence of every non-empty secret replaced by "******".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// "60 秒后命令超时": the limit in whole seconds.
std::string TimeoutErrorText(std::chrono::nanoseconds timeout);

// "Command timed out after 1m0s, process was terminated".
std::string TimedOutLogText(std::chrono::nanoseconds timeout);

// "Partial output before timeout:\n<output>", or with
// "(no output captured before timeout)" when nothing was captured.
std::string PartialOutputLogText(std::string_view output);

// How a reaped process ended, as the failure cause reads: "exit status 2",
// "signal: killed", "signal: segmentation fault (core dumped)". Empty for a
// zero exit status.
std::string WaitStatusText(int wait_status);

// The conventional lower-case name of a signal ("killed", "terminated",
// "interrupt", ...), or "signal N" for one without a name.
std::string SignalName(int signal);

// An errno value as an error text: strerror with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace trel
