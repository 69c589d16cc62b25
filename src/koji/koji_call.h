#pragma once
// One run of the koji command-line client, the only way the service talks to
// the build system:
//
//   koji --server=<hub> [--topurl=<files>] [--user=<user> --authtype=password --force-auth] <command...> [-- <values...>]
//
// Options carry their value in the same argument, and values that come from
// outside (a tag, a package path, a build name, a task id) follow "--", so no
// value can be read as an option, whatever it begins with. The client (koji
// on PATH) reads the host's own configuration as usual; nothing of the call
// goes into a configuration file.
//
// A call with an account logs in with the client's own options: the user name
// with --user, a password login (--authtype=password, whatever the host's
// configuration prefers) also for the client's read-only commands, which
// otherwise never log in (--force-auth), and the password with --password,
// which the client gets in-process from koji/password_launch.h, never on a
// command line, in an environment or in a log line.

#include <chrono>
#include <string>
#include <vector>

#include "exec/cmd_options.h"
#include "koji/account.h"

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
  // "koji" and the client's arguments (without the password, which the
  // client gets in-process as its first option).
  std::string command_line;
  CommandOutput result;  // the runner's output and error
};

// Runs the client under `limit`. When the client cannot be started with the
// password in-process (not found on PATH, no interpreter named on its first
// line) nothing runs and the error reads "start error: ...".
KojiRun RunKoji(const KojiCall& call, std::chrono::nanoseconds limit);

}  // namespace trel
