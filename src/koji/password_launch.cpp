#include "koji/password_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace trel {
namespace {

// What the kernel reads of a script to find its interpreter.
constexpr size_t kInterpreterLineBytes = 256;

Error ScriptError(const std::string& script, const std::string& what) {
  return Error(fmt::format("koji client {}: {}", script, what));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Result<ScriptInterpreter> ReadScriptInterpreter(const std::string& script) {
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ScriptError(script, std::strerror(errno)));
  char buf[kInterpreterLineBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view head(buf, got);
  if (!head.starts_with("#!")) return Fail(ScriptError(script, "no \"#!\" line naming its interpreter"));
  const size_t end = head.find('\n');
  if (end == std::string_view::npos && got == sizeof buf) {
    return Fail(ScriptError(script, fmt::format("its \"#!\" line is longer than {} bytes", kInterpreterLineBytes)));
  }
  std::string_view line = head.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  size_t split = 0;
  while (split < line.size() && !IsBlank(line[split])) ++split;
  ScriptInterpreter interpreter{.program = std::string(line.substr(0, split))};
  if (interpreter.program.empty()) return Fail(ScriptError(script, "no interpreter on its \"#!\" line"));
  if (interpreter.program.front() != '/') {
    return Fail(ScriptError(script, "its interpreter " + interpreter.program + " is not an absolute path"));
  }
  std::string_view rest = line.substr(split);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) interpreter.argument = std::string(rest);
  return interpreter;
}

const std::string& PasswordLauncherSource() {
  // One line (it shows in the logged command line). Works under Python 2 and 3.
  static const std::string kSource =
      "import sys;"
      "sys.path[:]=[p for p in sys.path if p];"
      "import os,runpy;"
      "s=sys.argv[1];"
      "b=getattr(sys.stdin,'buffer',sys.stdin).read();"
      "w=os.fsdecode(b) if hasattr(os,'fsdecode') else b;"
      "n=os.open(os.devnull,os.O_RDONLY);os.dup2(n,0);os.close(n);"
      "sys.argv=[s,'--password='+w]+sys.argv[2:];"
      "del b,w;"
      "sys.path.insert(0,os.path.dirname(os.path.realpath(s)));"
      "runpy.run_path(s,run_name='__main__')";
  return kSource;
}

Result<CmdOptions> PasswordLaunch(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& password) {
  Result<ScriptInterpreter> interpreter = ReadScriptInterpreter(script);
  if (!interpreter) return Fail(interpreter.error());
  CmdOptions options{.Name = interpreter->program};
  if (interpreter->argument) options.Args.push_back(*interpreter->argument);
  options.Args.insert(options.Args.end(), {"-c", PasswordLauncherSource(), script});
  options.Args.insert(options.Args.end(), args.begin(), args.end());
  options.Input = password;
  if (!password.empty()) options.Secrets = {password};
  return options;
}

}  // namespace trel
