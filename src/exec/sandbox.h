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
// nobody (65534) without capabilities, /usr and a short list of /etc entries
// read-only, an empty /tmp, /var/tmp, /proc and /dev of its own, and nothing
// else of the host: not the settings, not other workflows' hook directories,
// not the logs. The policy's readable paths are bound read-only and its
// writable directories read-write, each at its own path, in that order (so a
// writable directory may lie inside a readable one: it must exist first). The
// program gets a clean environment (PATH, HOME=/tmp, LANG and the command's
// own Env), and limits on processes, file size and CPU time (prlimit inside
// the sandbox). Everything in the sandbox dies with the call
// (--die-with-parent, and the PID namespace ends with its first process). The
// runner, its output capture and its time limit stay those of
// ExecuteWithTimeout.
//
// When the service runs as root, the kernel would not count root's processes
// against the process limit, so each sandbox runs as a user of its own
// outside: a user id leased from a pool (one per sandbox running at the same
// time, also across the processes of the host, so no two share a process
// budget). bwrap builds the mounts as root,
// then setpriv drops to the leased user (no capabilities, no new privileges)
// and a second, unprivileged bwrap maps it to nobody and forbids further user
// namespaces. The policy's writable and handed trees belong to the leased
// user for the run (chown) and go back to the service's user afterwards,
// set-user-id and set-group-id bits dropped. The lease lives in the returned
// options (CmdOptions::Holds): keep them until the run has ended. Readable
// paths are read as that user: their files must be readable by others; a
// readable directory closed to others (a private temporary directory) is
// shown as an open directory holding its entries.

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
  // The user ids sandboxes run as when the service runs as root (first_uid,
  // first_uid + 1, ...): ids no account and no other program of the host
  // uses. More sandboxes than ids at once wait for one to be free.
  int64_t first_uid = 1900000000;
  int64_t uid_count = 1024;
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
  // Trees the program must be able to read whatever their permission bits
  // (the payload a service wrote): under a user of its own they are that
  // user's for the run, as the writable directories are.
  std::vector<std::string> handed;
};

// The command as it runs in the sandbox under the current configuration: the
// bwrap argument vector around it (kSandboxed), the command itself with a
// clean environment (kUnsandboxed), or an error naming why preparation cannot
// run (kUnavailable).
Result<CmdOptions> Sandboxed(const CmdOptions& command, const SandboxPolicy& policy);

// The bwrap command line for `command` under `limits`, whatever the mode
// (as root: with a leased user, waiting while none is free).
CmdOptions SandboxCommand(const CmdOptions& command, const SandboxPolicy& policy, const SandboxLimits& limits);

// One trivial run in the sandbox; the error says why it failed.
Status ProbeSandbox(const SandboxLimits& limits);

}  // namespace trel
