#pragma once
// One check run's process: forked by the check host for each run, it
// rebuilds the services the check needs from the request (the settings, a
// database pool of its own that connects when the check first asks, an HTTP
// client of its own, the licence token), puts itself under the run's limits,
// runs the check inside its recovery wrapper, sends its log lines and the
// result back through `answer_fd` (app/check_channel.h) and ends.
//
// Limits: RLIMIT_DATA at what the process has at its start plus
// memory_mb (so heap and private writable mappings count, reserved address
// space does not, and a sanitizer's shadow memory is not charged); RLIMIT_CPU
// at cpu_seconds (SIGXCPU, then SIGKILL a second later). Programs the check
// starts inherit both as they are. A failed allocation of the check's own
// ends the process with kExitOverMemory.

#include <functional>
#include <string>

#include "app/check_request.h"
#include "pipeline/hook_result.h"
#include "pipeline/services.h"

namespace trel {

// Exit statuses of a run's process besides 0 (its result was sent).
inline constexpr int kExitOverMemory = 87;  // an allocation failed at its memory limit
inline constexpr int kExitNoHost = 88;      // the check host was gone before the run began

// A check only a test binary has, run in the process the same way as the
// checks of the table; register before the check host starts (a static
// initialiser of the test).
using HostedCheck = std::function<CheckResult(const HookParam&, Services&)>;
bool RegisterHostedCheck(std::string name, HostedCheck check);

// Never returns. `host` is the check host's process id.
[[noreturn]] void RunCheckChild(const CheckRequest& request, int answer_fd, int host);

}  // namespace trel
