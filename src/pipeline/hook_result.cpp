/*
 * Reads, edits and stores the key and value pairs a check run ends with. WriteHookResult sends the
 * map to the database and passes the outcome to CheckUpdateHookResultErr, so its caller learns of
 * a failed write from the log alone.
 */
#include "pipeline/hook_result.h"

#include "core/logger.h"
#include "store/hook_task.h"

namespace trel {

void CheckUpdateHookResultErr(std::string_view label, const Status& outcome) {
  if (outcome) return;
  TLOG_ERROR("{} 更新hook结果失败,原因为： {}", label, outcome.error().what());
}

void WriteHookResult(Db& db, const HookParam& param, std::string_view check_name, const HookResultMap& result) {
  const Status written =
      param.Claim ? UpdateHookResultById(db, *param.Claim, result) : UpdateHookResultById(db, param.Id, result);
  CheckUpdateHookResultErr(check_name, written);
}

std::string HookResultValue(const HookResultMap& result, std::string_view key) {
  // Later entries win, as they do in the write.
  std::string value;
  for (const auto& [k, v] : result) {
    if (k == key) value = v;
  }
  return value;
}

std::string VerdictOf(const CheckResult& result) { return result ? HookResultValue(*result, "hook_result") : ""; }

// An existing entry is changed in place and a new key goes to the end, so a map filled only
// through here holds each key once.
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
