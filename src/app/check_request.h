#pragma once
// One check run as the service hands it to the check host: which check, on
// which row, and everything the run's process rebuilds its services from
// (the settings, the database the service uses, the hook tree, the licence
// token of the moment), with the run's limits. Its text form travels over
// the host's private socket only: it carries passwords, so it is never
// logged or written anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "pipeline/hook_param.h"

namespace trel {

// Limits of one run's process.
struct CheckLimits {
  int64_t memory_mb = 0;     // data memory it may add to what it starts with
  int64_t cpu_seconds = 0;   // its own CPU time
  int64_t time_seconds = 0;  // wall-clock time, from its start
};

// The limits the settings give ([hook] CHECK_MEMORY_MB, CHECK_CPU_SECONDS,
// CHECK_TIME_SECONDS).
CheckLimits CheckLimitsOf(const HookSettings& hook);

struct CheckRequest {
  // What the run does: a check (empty), or a step of preparation
  // (app/isolated_preparation.h) with its arguments.
  std::string job;
  std::vector<std::string> args;
  std::string check;                            // the hook_id
  HookParam param;                              // without the claim: the service writes the row
  Settings settings;
  std::string conninfo;                         // the service's pool ("" for none)
  std::string hook_root;                        // TREL_HOOK_ROOT ("" for none)
  std::vector<std::string> compatibility_jump;  // from the job file
  std::string license_token;
  CheckLimits limits;
};

std::string EncodeCheckRequest(const CheckRequest& request);
// Binary text (CBOR), so that names that are not UTF-8 pass unchanged.
// Decoding fails on text that is not a request.
Result<CheckRequest> DecodeCheckRequest(std::string_view text);

}  // namespace trel
