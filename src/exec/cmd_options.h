#pragma once
// What to run and what came back: the records of ExecuteWithTimeout.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

// What the captured output holds.
enum class Capture {
  kStdoutThenStderr,  // every stdout line, then every stderr line (the default)
  kStdoutOnly,        // stdout lines only; stderr is read and dropped
  kCombined,          // stdout and stderr as one stream, in the order written
  kCombinedBytes,     // the same, byte for byte as written: no line limit, CRs and a last line kept as they are
};

// A time limit that never passes.
inline constexpr std::chrono::nanoseconds kNoTimeLimit = std::chrono::nanoseconds::max();

struct CmdOptions {
  // Absolute path, a path relative to Dir, or a bare name looked up on PATH.
  std::string Name;
  // Each element reaches the program as one argument; no shell is involved.
  std::vector<std::string> Args;
  // Working directory; empty means the service's own.
  std::string Dir;
  // Log the command line (with Secrets masked) before the program starts.
  bool LogCommand = false;
  // Values that must never be shown: wherever one occurs in an argument or
  // in a logged output line it is shown as "******".
  std::vector<std::string> Secrets;
  // Extra "NAME=value" entries for the program's environment (a way to hand
  // over credentials without a command line); they replace the service's
  // own entry of the same name. Never logged.
  std::vector<std::string> Env;
  // The program's environment is Env alone: nothing of the service's own.
  bool CleanEnv = false;
  Capture Output = Capture::kStdoutThenStderr;
  // Exit statuses that count as a normal end besides 0 (rpmlint ends with 64
  // on findings, tar with 1 when files changed while read).
  std::vector<int> AcceptExitStatus;
  // Standard input: an endless stream of empty lines (every prompt answered
  // with an empty answer) instead of the null device.
  bool FeedNewlines = false;
  // Standard input: this text, then end of file (a way to hand a secret to a
  // program without a command line or environment). Never logged. Takes
  // precedence over FeedNewlines.
  std::optional<std::string> Input;
  // Each stream's captured lines (or bytes) are kept up to this many bytes,
  // the rest read and dropped; 0: no cap.
  size_t MaxOutputBytes = 0;
  // Looked at about every WatchEvery while the program runs, on the calling
  // thread: a returned reason ends the run at once as a time limit would (the
  // process group is killed), with `stopped` set and the error
  // "command stopped: <reason>".
  std::function<std::optional<std::string>()> Watch;
  std::chrono::milliseconds WatchEvery{250};
  // What must live as long as these options may still run: the resources of
  // a wrapper around the command (the sandbox's own user, the directories
  // handed to it), let go of when the last copy of the options is gone.
  std::shared_ptr<const void> Holds;
};

// The captured output is returned on every path; `error` is set when the
// program could not start, timed out ("... 秒后命令超时") or failed. The
// structured fields tell the same without reading texts.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;
  bool started = false;            // the program ran
  std::optional<int> exit_status;  // set when it exited on its own
  std::optional<int> signal;       // set when a signal ended it
  bool timed_out = false;          // the limit passed; the process group was killed
  bool stopped = false;            // Watch gave a reason; the process group was killed
  // A captured stream lost part of what the program wrote: a line over the
  // line limit, MaxOutputBytes reached, or a failed read.
  bool output_cut = false;
  std::chrono::milliseconds run_time{0};

  bool ok() const { return !error.has_value(); }
};

}  // namespace trel
