/*
 * Fixes at start-up how package preparation may run. It applies the unpack limits, probes the
 * sandbox, turns the probe's outcome and ALLOW_UNSANDBOXED into one of three modes, and publishes
 * the finished configuration.
 */
#include "pipeline/init_sandbox.h"

#include <algorithm>

#include "core/logger.h"
#include "pipeline/unpack_limits.h"

namespace trel {

SandboxMode InitSandbox(const SandboxSettings& settings) {
  // Set before the probe and apart from its outcome, so the unpack limits hold in all three modes.
  SetUnpackLimits(UnpackLimits{.max_bytes = settings.UNPACK_MAX_BYTES,
                               .max_entries = settings.UNPACK_MAX_ENTRIES,
                               .max_depth = settings.UNPACK_MAX_DEPTH});
  SandboxConfig config;
  // No one file may be larger than a whole prepared tree may be.
  config.limits = SandboxLimits{.max_processes = settings.MAX_PROCESSES,
                                .max_file_bytes = std::min(settings.MAX_FILE_BYTES, settings.UNPACK_MAX_BYTES),
                                .max_cpu_seconds = settings.MAX_CPU_SECONDS,
                                .first_uid = settings.FIRST_UID,
                                .uid_count = settings.UID_COUNT};
  // The probe gets the same limits that go into the configuration, so limits under which the
  // sandbox cannot start show up here and not at the first package.
  const Status probe = ProbeSandbox(config.limits);
  if (probe) {
    config.mode = SandboxMode::kSandboxed;
    TLOG_INFO("package preparation runs sandboxed (bubblewrap)");
  } else if (settings.ALLOW_UNSANDBOXED) {
    config.mode = SandboxMode::kUnsandboxed;
    TLOG_WARN("package preparation runs WITHOUT a sandbox (ALLOW_UNSANDBOXED is set): a package's own scripts can "
              "reach this host; the sandbox failed: {}",
              probe.error().what());
  } else {
    config.mode = SandboxMode::kUnavailable;
    // The probe's error goes into the configuration only in this mode, the one that refuses to
    // prepare packages.
    config.unavailable_reason = probe.error().what();
    TLOG_ERROR("package preparation is refused: the sandbox (bubblewrap) cannot run: {}; install bubblewrap and allow "
               "user namespaces, or set ALLOW_UNSANDBOXED in [sandbox] to run package scripts bare",
               probe.error().what());
  }
  // Called once the mode is settled, on the refusing path as well; the return value only repeats
  // the mode to the caller.
  SetSandboxConfig(config);
  return config.mode;
}

}  // namespace trel
