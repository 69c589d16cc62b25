#pragma once
// The declaration of every check of the list:
//   void HookXxxCheck(const HookParam& param, CheckContext& ctx);
// A check ends its run through the context (the map it ends with is what the
// dispatch writes) and returns nothing.

#include "checks/check_context.h"
#include "checks/check_list.h"
#include "pipeline/hook_param.h"

namespace trel {

#define TREL_DECLARE_CHECK(name, guard) void name(const HookParam& param, CheckContext& ctx);
TREL_CHECK_LIST(TREL_DECLARE_CHECK)
#undef TREL_DECLARE_CHECK

}  // namespace trel
