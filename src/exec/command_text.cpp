/*
 * Builds the texts for running commands: the masked command line, the time-out messages and the
 * description of how a process ended. The functions keep no state between calls. A raw wait status
 * goes through WaitStatusText, which gets signal names from SignalName, and a command line is
 * joined first and then masked by MaskSecrets.
 */
#include "exec/command_text.h"

#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "core/logger.h"

namespace trel {

namespace {
constexpr std::string_view kMask = "******";
}

// Secrets are applied one after another to the same text, each pass seeing the result of the one
// before.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string matches at every position, so without this skip the loop would insert masks
    // without end.
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), kMask);
      // Stepping past the mask keeps a secret such as "*" from matching inside its own replacement
      // forever.
      pos += kMask.size();
    }
  }
  return text;
}

std::string CommandLineForLog(const CmdOptions& options) {
  std::string line = options.Name;
  line.push_back(' ');
  for (size_t i = 0; i < options.Args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(options.Args[i]);
  }
  // Masking the joined line also covers the program name and a secret that spans two arguments.
  return MaskSecrets(std::move(line), options.Secrets);
}

std::string TimeoutErrorText(std::chrono::nanoseconds timeout) {
  // The cast drops fractions, so 1500 ms reads as 1 second.
  return fmt::format("{} 秒后命令超时", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

std::string TimedOutLogText(std::chrono::nanoseconds timeout) {
  return fmt::format("Command timed out after {}, process was terminated", FormatDuration(timeout));
}

std::string PartialOutputLogText(std::string_view output) {
  return fmt::format("Partial output before timeout:\n{}",
                     output.empty() ? std::string_view("(no output captured before timeout)") : output);
}

// The table is indexed by Linux signal number, so the order of entries matters: 9 gives "killed".
// Numbers outside it, such as 34, become "signal 34", and the lower bound keeps 0 away from the
// null entry.
std::string SignalName(int signal) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal > 0 && signal < static_cast<int>(std::size(kNames))) return kNames[signal];
  return fmt::format("signal {}", signal);
}

// Takes the undecoded status from waitpid. On Linux, 512 gives "exit status 2" and 9 gives
// "signal: killed". Callers take an empty result to mean success.
std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    return code == 0 ? std::string() : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", wait_status);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The unsigned char cast is needed because tolower is undefined for negative values other than
  // EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace trel
