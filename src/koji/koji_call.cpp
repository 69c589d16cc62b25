#include "koji/koji_call.h"

#include "exec/execute.h"
#include "koji/password_launch.h"

namespace trel {
namespace {

constexpr const char* kClient = "koji";

std::vector<std::string> Arguments(const KojiCall& call) {
  std::vector<std::string> args{"--server=" + call.server};
  if (!call.topurl.empty()) args.push_back("--topurl=" + call.topurl);
  if (!call.account.empty()) {
    args.insert(args.end(), {"--user=" + call.account.user, "--authtype=password", "--force-auth"});
  }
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

// The command that runs the client with the account's password in-process.
Result<CmdOptions> LoggedInClient(const std::vector<std::string>& args, const std::string& password) {
  Result<std::string> script = ResolveProgram(kClient);
  if (!script) return Fail(script.error());
  return PasswordLaunch(*script, args, password);
}

}  // namespace

KojiRun RunKoji(const KojiCall& call, std::chrono::nanoseconds limit) {
  const std::vector<std::string> args = Arguments(call);
  KojiRun run{.command_line = Joined(kClient, args)};
  CmdOptions options{.Name = kClient, .Args = args};
  if (!call.account.empty()) {
    Result<CmdOptions> launch = LoggedInClient(args, call.account.password);
    if (!launch) {
      run.result.error = Wrap("start error: ", launch.error());
      return run;
    }
    options = std::move(*launch);
  }
  options.Dir = call.dir;
  options.LogCommand = true;
  run.result = ExecuteWithTimeout(options, limit);
  return run;
}

}  // namespace trel
