#pragma once
// One run of the koji command-line client, the only way the service talks to
// the build system:
//
//   koji --server=<hub> [--topurl=<files>] [--config=<login file>] <command...> [-- <values...>]
//
// Options carry their value in the same argument, and values that come from
// outside (a tag, a package path, a build name, a task id) follow "--", so no
// value can be read as an option, whatever it begins with. A call with an
// account logs in through a private login file (koji/login_file.h). The
// command line is logged with the password masked (it never appears there).

#include <chrono>
#include <string>
#include <vector>

#include "exec/cmd_options.h"
#include "koji/login_file.h"

namespace trel {

struct KojiCall {
  std::string server;                // --server
  std::string topurl;                // --topurl, left out when empty
  KojiAccount account;               // empty user: no login
  std::vector<std::string> command;  // the subcommand and its fixed options
  std::vector<std::string> values;   // arguments from outside, after "--"
  std::string dir;                   // working directory; empty: the service's own
};

struct KojiRun {
  std::string command_line;  // program and arguments as run (no password)
  CommandOutput result;      // the runner's output and error
};

// Runs the client under `limit`. When the login file cannot be written the
// client is not started and the error reads "start error: koji login file: ...".
KojiRun RunKoji(const KojiCall& call, std::chrono::nanoseconds limit);

}  // namespace trel
