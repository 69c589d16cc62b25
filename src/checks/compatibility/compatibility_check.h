#pragma once
// HookCompatibilityCheck with its timing and client given: the check table
// runs it with the defaults (30-minute deadline, a poll a minute, the shared
// client's policy); tests shorten them.

#include <chrono>

#include "checks/check_context.h"
#include "checks/compatibility/compatibility_task.h"
#include "net/http_client.h"
#include "pipeline/hook_param.h"

namespace trel {

struct CompatibilityOptions {
  QueryTiming timing;
  HttpClient::Options http;
  std::chrono::nanoseconds koji_limit = std::chrono::minutes(5);  // taskinfo for the architectures
};

void HookCompatibilityCheck(const HookParam& param, CheckContext& ctx, const CompatibilityOptions& options);

}  // namespace trel
