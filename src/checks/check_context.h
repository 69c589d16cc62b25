#pragma once
// What a check gets besides its HookParam: the process-wide services and the
// check's own hook result map. A check fills `result` as it goes when it runs
// inside a records-failure wrapper, so that an unexpected failure keeps what
// the check had already put there (such as hook_details).

#include <string_view>

#include "pipeline/hook_param.h"
#include "pipeline/hook_result.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "store/hook_task.h"

namespace trel {

struct CheckContext {
  Services& services;
  Db& db;
  HookResultMap result;
};

// Writes `result` to the check's row and logs a failed write under the
// check's name.
inline void WriteHookResult(CheckContext& ctx, const HookParam& param, std::string_view check_name,
                            const HookResultMap& result) {
  WriteHookResult(ctx.db, param, check_name, result);
}

// Writes {hook_result, status, hook_details} and logs a failed write under the
// check's name.
inline void updateHookResult(CheckContext& ctx, const HookParam& param, std::string_view check_name,
                             std::string_view hook_result, std::string_view status, std::string_view hook_details) {
  updateHookResult(ctx.db, param, check_name, hook_result, status, hook_details);
}

}  // namespace trel
