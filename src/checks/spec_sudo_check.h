#pragma once
// HookSpecSudoCheck: no install or uninstall script uses sudo, nor anything matching the mode pattern 07...

#include "checks/check_context.h"
#include "pipeline/hook_param.h"

namespace trel {

void HookSpecSudoCheck(const HookParam& param, CheckContext& ctx);

}  // namespace trel
