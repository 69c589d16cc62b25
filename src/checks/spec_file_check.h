#pragma once
// HookSpecFileCheck: the package header carries the basic metadata (name, version, release, summary, licence, URL, description, files).

#include "checks/check_context.h"
#include "pipeline/hook_param.h"

namespace trel {

void HookSpecFileCheck(const HookParam& param, CheckContext& ctx);

}  // namespace trel
