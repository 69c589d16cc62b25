#include "pipeline/hook_result.h"

#include "core/logger.h"

namespace trel {

void CheckUpdateHookResultErr(std::string_view label, const Status& outcome) {
  if (outcome) return;
  TLOG_ERROR("{} 更新hook结果失败,原因为： {}", label, outcome.error().what());
}

void WriteHookResult(Db& db, const HookParam& param, std::string_view check_name, const HookResultMap& result) {
  CheckUpdateHookResultErr(check_name, UpdateHookResultById(db, param.Id, result));
}

void updateHookResult(Db& db, const HookParam& param, std::string_view check_name, std::string_view hook_result,
                      std::string_view status, std::string_view hook_details) {
  WriteHookResult(db, param, check_name,
                  HookResultMap{{"hook_result", std::string(hook_result)},
                                {"status", std::string(status)},
                                {"hook_details", std::string(hook_details)}});
}

void SetHookResult(HookResultMap& result, std::string_view key, std::string_view value) {
  for (auto& [k, v] : result) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  result.emplace_back(std::string(key), std::string(value));
}

}  // namespace trel
