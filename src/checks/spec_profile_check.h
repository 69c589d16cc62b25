#pragma once
// HookSpecProfilesCheck: no install or uninstall script (%pre, %post, %preun, %postun) touches /etc/profile.

#include "checks/check_context.h"
#include "pipeline/hook_param.h"

namespace trel {

void HookSpecProfilesCheck(const HookParam& param, CheckContext& ctx);

}  // namespace trel
