#pragma once
// HookQAXCodeScanCheck with its limit given: the check table runs it with the
// default (7,200 s for the QAX tool); tests give a short one.

#include <chrono>

#include "checks/check_context.h"
#include "pipeline/hook_param.h"

namespace trel {

struct VirusScanOptions {
  std::chrono::nanoseconds qax_limit = std::chrono::seconds(7200);
};

void HookQAXCodeScanCheck(const HookParam& param, CheckContext& ctx, const VirusScanOptions& options);

}  // namespace trel
