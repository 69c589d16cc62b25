/*
 * Turns a command into one that runs under bwrap, or bare with a reduced environment, or refuses
 * it, depending on a process-wide configuration. Sandboxed takes a copy of that configuration and
 * chooses the form; SandboxCommand builds the argument vector without looking at the mode.
 * ProbeSandbox runs a trivial command through the same builder, so it exercises the namespaces,
 * mounts and limits that real commands get.
 */
#include "exec/sandbox.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "exec/execute.h"

namespace trel {
namespace {

std::mutex& ConfigMutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to shared state, so callers hold ConfigMutex while they use it.
SandboxConfig& Config() {
  static SandboxConfig config;
  return config;
}

// What the tools need of /etc (the dynamic linker's cache, user and group
// names, alternatives links, rpm, dpkg and rpmlint configuration, perl and
// python settings); nothing else of it, so no credentials of the host show.
constexpr const char* kEtcEntries[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "passwd",    "group",     "nsswitch.conf", "alternatives",
    "localtime",   "timezone",   "rpm",          "dpkg",      "xdg",       "perl",          "python3",
    "python3.11",  "magic",      "magic.mime",   "mime.types", "os-release", "debian_version", "login.defs",
};

constexpr const char* kSandboxPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The environment of a program that evaluates package content: nothing of
// the service's own.
std::vector<std::string> CleanEnvironment(const CmdOptions& command) {
  std::vector<std::string> env = {std::string("PATH=") + kSandboxPath, "HOME=/tmp", "LANG=C.UTF-8", "TMPDIR=/tmp"};
  // The command's own entries replace a default of the same name.
  for (const std::string& extra : command.Env) {
    // The name is the text before '='. An extra "HOME=/work" gives HOME, drops "HOME=/tmp" and is
    // then added; of two extras with one name the later stays.
    const std::string_view name = std::string_view(extra).substr(0, extra.find('='));
    std::erase_if(env, [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
    env.push_back(extra);
  }
  return env;
}

}  // namespace

void SetSandboxConfig(const SandboxConfig& config) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  Config() = config;
}

// Returns a copy, so the lock is released before a command is built or run.
SandboxConfig CurrentSandboxConfig() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return Config();
}

CmdOptions SandboxCommand(const CmdOptions& command, const SandboxPolicy& policy, const SandboxLimits& limits) {
  CmdOptions boxed = command;
  boxed.Name = "bwrap";
  boxed.Env = CleanEnvironment(command);
  boxed.CleanEnv = true;
  std::vector<std::string>& a = boxed.Args;
  // --unshare-all only tries for a user namespace; --unshare-user makes it mandatory, and
  // --disable-userns needs it.
  a = {"--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
       "--uid",         "65534",          "--gid",            "65534",
       "--ro-bind",     "/usr",           "/usr"};
  // Only /usr is bound, so the usual top-level names become links into it, such as /bin to
  // usr/bin.
  for (const char* dir : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    a.insert(a.end(), {"--symlink", std::string("usr/") + dir, std::string("/") + dir});
  }
  for (const char* entry : kEtcEntries) {
    // The -try form skips an entry the host does not have; a plain --ro-bind would stop the start.
    a.insert(a.end(), {"--ro-bind-try", std::string("/etc/") + entry, std::string("/etc/") + entry});
  }
  // bwrap applies mounts in order. The empty /tmp must come before the policy's paths, or it would
  // hide a writable directory such as /tmp/unpack.
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp"});
  for (const std::string& path : policy.readable) a.insert(a.end(), {"--ro-bind", path, path});
  // Writable paths follow readable ones, so a writable directory inside a readable one stays
  // writable.
  for (const std::string& path : policy.writable) a.insert(a.end(), {"--bind", path, path});
  const std::string chdir = !command.Dir.empty()           ? command.Dir
                            : !policy.writable.empty()    ? policy.writable.front()
                                                          : std::string("/");
  // prlimit starts inside the sandbox and then becomes the command, so the limits do not apply to
  // bwrap's own setup. Each "--" ends the options of the program before it.
  a.insert(a.end(), {"--chdir", chdir, "--", "prlimit", fmt::format("--nproc={}", limits.max_processes),
                     fmt::format("--fsize={}", limits.max_file_bytes),
                     fmt::format("--cpu={}", limits.max_cpu_seconds), "--", command.Name});
  a.insert(a.end(), command.Args.begin(), command.Args.end());
  return boxed;
}

Result<CmdOptions> Sandboxed(const CmdOptions& command, const SandboxPolicy& policy) {
  const SandboxConfig config = CurrentSandboxConfig();
  switch (config.mode) {
    case SandboxMode::kSandboxed:
      return SandboxCommand(command, policy, config.limits);
    case SandboxMode::kUnsandboxed: {
      CmdOptions bare = command;
      bare.Env = CleanEnvironment(command);
      bare.CleanEnv = true;
      return bare;
    }
    case SandboxMode::kUnavailable:
      break;
  }
  return Fail(fmt::format("{} not run: the sandbox (bubblewrap) cannot run here ({}) and unsandboxed preparation "
                          "is not allowed",
                          command.Name, config.unavailable_reason));
}

Status ProbeSandbox(const SandboxLimits& limits) {
  const CommandOutput run =
      ExecuteWithTimeout(SandboxCommand(CmdOptions{.Name = "true", .Output = Capture::kCombined}, {}, limits),
                         std::chrono::seconds(30));
  if (run.error) {
    // The program's own output usually names the cause, so it is added to the error without its
    // trailing line ends.
    std::string output = run.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return Fail(output.empty() ? run.error->what() : fmt::format("{}: {}", run.error->what(), output));
  }
  return Ok();
}

}  // namespace trel
