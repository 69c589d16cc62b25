#pragma once
// How the password of a build-system account reaches the koji client without
// a command line, an environment variable or a file.
//
// The client takes a password only from its --password option (its
// configuration reader knows no user or password key), and an option on the
// command line is readable by every local user in /proc/<pid>/cmdline. So a
// call that logs in does not start the client's script bare: the script's own
// interpreter (named on its "#!" line, read as the kernel reads it) runs a
// short launcher given with -c:
//
//   <interpreter> [<its one argument>] -c <launcher> <script> <arguments...>
//
// The launcher drops the working directory from the module path (a download
// runs in a directory that holds a package's files), reads the password from
// standard input up to its end, puts the null device on standard input,
// makes its argument list <script> --password=<password> <arguments...> (the
// option first among the global options, so before the subcommand), puts the
// script's directory first on the module path as a direct start would, and
// runs the script as __main__ in the same process. The password lives in that
// process's memory only; its command line holds the launcher, never the
// password.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "exec/cmd_options.h"

namespace trel {

// The interpreter a script's first line names, and the one argument the
// kernel would pass with it (the rest of the line, blanks trimmed).
struct ScriptInterpreter {
  std::string program;
  std::optional<std::string> argument;
};

// Reads the "#!" line of `script` (at most its first 256 bytes, as the
// kernel does). Errors name the script: "koji client <path>: ...".
Result<ScriptInterpreter> ReadScriptInterpreter(const std::string& script);

// The launcher's source: one line, no password in it.
const std::string& PasswordLauncherSource();

// The command that runs `script` (an absolute path) with `args` and the
// password handed over on standard input. Errors: those of
// ReadScriptInterpreter.
Result<CmdOptions> PasswordLaunch(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& password);

}  // namespace trel
