#pragma once
// The sandbox a program that evaluates package content runs in (rpmbuild -bp,
// dpkg-source -x, rpmlint): a package's own scripts run there, never bare on
// the host.
//
//   SandboxPolicy policy{.writable = {unpack_dir}};
//   Result<CmdOptions> boxed = Sandboxed(CmdOptions{.Name = "rpmbuild", ...}, policy);
//   if (!boxed) ...                       // no working sandbox and none allowed
//   CommandOutput run = ExecuteWithTimeout(*boxed, limit);
//
// Sandboxed wraps the command into bubblewrap (bwrap): new user, PID,
// network, IPC, UTS and mount namespaces (no network at all), the user
// nobody (65534) without capabilities even when the service runs as root,
// /usr and a short list of /etc entries read-only, an empty /tmp, /var/tmp,
// /proc and /dev of its own, and nothing else of the host: not the settings,
// not other workflows' hook directories, not the logs. Only the policy's
// writable directories can be written, each at its own path. The program
// gets a clean environment (PATH, HOME=/tmp, LANG and the command's own Env),
// and limits on processes, file size and CPU time (prlimit inside the
// sandbox; the kernel exempts root from the process limit, so that one binds
// only when the service does not run as root). Everything in the sandbox dies
// with the call (--die-with-parent, and the PID namespace ends with its first
// process). The runner, its output capture and its time limit stay those of
// ExecuteWithTimeout.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "exec/cmd_options.h"

namespace trel {

struct SandboxLimits {
  int64_t max_processes = 1024;                    // RLIMIT_NPROC inside the sandbox
  int64_t max_file_bytes = int64_t{20} << 30;      // RLIMIT_FSIZE: the largest file one write may make
  int64_t max_cpu_seconds = 2 * 60 * 60;           // RLIMIT_CPU of each process
};

enum class SandboxMode {
  kSandboxed,   // every content-evaluating program runs in bwrap
  kUnsandboxed, // the setting allows running them bare (warned at every start)
  kUnavailable, // bwrap cannot run and nothing allows running bare: refuse
};

// Process-wide, set once at start-up (and by tests); kSandboxed with the
// default limits until then.
struct SandboxConfig {
  SandboxMode mode = SandboxMode::kSandboxed;
  SandboxLimits limits;
  std::string unavailable_reason;  // why bwrap cannot run (kUnavailable)
};
void SetSandboxConfig(const SandboxConfig& config);
SandboxConfig CurrentSandboxConfig();

struct SandboxPolicy {
  // Directories the program may write (bound read-write at their own path).
  std::vector<std::string> writable;
  // Further files or directories it may read (bound read-only at their own path).
  std::vector<std::string> readable;
};

// The command as it runs in the sandbox under the current configuration: the
// bwrap argument vector around it (kSandboxed), the command itself with a
// clean environment (kUnsandboxed), or an error naming why preparation cannot
// run (kUnavailable).
Result<CmdOptions> Sandboxed(const CmdOptions& command, const SandboxPolicy& policy);

// The bwrap command line for `command` under `limits`, whatever the mode.
CmdOptions SandboxCommand(const CmdOptions& command, const SandboxPolicy& policy, const SandboxLimits& limits);

// One trivial run in the sandbox; the error says why it failed.
Status ProbeSandbox(const SandboxLimits& limits);

}  // namespace trel
