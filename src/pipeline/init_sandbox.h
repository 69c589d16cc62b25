#pragma once
// Start-up of the sandbox for package preparation: applies the settings
// (limits, unpack caps, the user ids sandboxes run as under root; no file may
// outgrow UNPACK_MAX_BYTES), checks with one trivial run that bubblewrap works,
// and logs which mode is in force:
//   works                          -> sandboxed (info)
//   fails, ALLOW_UNSANDBOXED off   -> preparation refused (error, every start)
//   fails, ALLOW_UNSANDBOXED on    -> unsandboxed (warning, every start)
// A setting ALLOW_UNSANDBOXED does not turn a working sandbox off.

#include "core/settings.h"
#include "exec/sandbox.h"

namespace trel {

SandboxMode InitSandbox(const SandboxSettings& settings);

}  // namespace trel
