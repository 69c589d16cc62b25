#pragma once
// HookLicenseCheck with its polling times given: the check table runs it with
// the defaults (10 minutes, a query every 10 s); tests give short ones.

#include "checks/check_context.h"
#include "checks/license/license_task.h"
#include "pipeline/hook_param.h"

namespace trel {

void HookLicenseCheck(const HookParam& param, CheckContext& ctx, const LicenseTiming& timing);

}  // namespace trel
