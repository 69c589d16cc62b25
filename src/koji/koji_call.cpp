/*
 * Builds the client's argument vector from a KojiCall, runs it under the time limit and returns
 * the output with the command line used. A call with an account first writes a login file, and
 * only its path goes into the arguments.
 */
#include "koji/koji_call.h"

#include <optional>

#include "exec/execute.h"

namespace trel {
namespace {

std::vector<std::string> Arguments(const KojiCall& call, const std::string& login_path) {
  std::vector<std::string> args{"--server=" + call.server};
  if (!call.topurl.empty()) args.push_back("--topurl=" + call.topurl);
  if (!login_path.empty()) args.push_back("--config=" + login_path);
  args.insert(args.end(), call.command.begin(), call.command.end());
  if (!call.values.empty()) {
    args.push_back("--");
    args.insert(args.end(), call.values.begin(), call.values.end());
  }
  return args;
}

std::string Joined(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const std::string& a : args) line += " " + a;
  return line;
}

}  // namespace

KojiRun RunKoji(const KojiCall& call, std::chrono::nanoseconds limit) {
  // Declared at function level because its destructor deletes the file, which must exist until the
  // client has ended.
  std::optional<KojiLoginFile> login;
  if (!call.account.empty()) {
    Result<KojiLoginFile> made = KojiLoginFile::Create(call.account);
    if (!made) {
      // No login file exists here, so the reported command line has no --config.
      KojiRun failed{.command_line = Joined("koji", Arguments(call, ""))};
      failed.result.error = Wrap("start error: ", made.error());
      return failed;
    }
    login.emplace(std::move(*made));
  }
  CmdOptions options;
  options.Name = "koji";
  options.Args = Arguments(call, login ? login->path() : "");
  options.Dir = call.dir;
  options.LogCommand = true;
  // Names the password to the runner as a secret; an empty one is not passed.
  if (!call.account.password.empty()) options.Secrets = {call.account.password};
  KojiRun run{.command_line = Joined(options.Name, options.Args)};
  run.result = ExecuteWithTimeout(options, limit);
  return run;
}

}  // namespace trel
