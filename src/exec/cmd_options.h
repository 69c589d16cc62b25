#pragma once
// What to run and what came back: the records of ExecuteWithTimeout.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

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
};

// The captured output is returned on every path; `error` is set when the
// program could not start, timed out ("... 秒后命令超时") or failed.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace trel
