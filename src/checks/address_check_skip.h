#pragma once
// The two skip rules that open both upstream-address checks: a Debian
// package, and a commercial-software selection, pass without their package
// being read.

#include "checks/check_context.h"
#include "pipeline/hook_param.h"

namespace trel {

// Writes the pass and returns true when a skip rule applies; otherwise
// writes nothing and returns false.
bool SkipAddressCheck(const HookParam& param, CheckContext& ctx);

}  // namespace trel
