/*
 * Writes a check's outcome to its row and keeps the verdict in a thread-local, so TakeLastVerdict
 * has to run on the thread that ran the check.
 */
#include "pipeline/hook_result.h"

#include <utility>

#include "core/logger.h"
#include "store/hook_task.h"

namespace trel {

void CheckUpdateHookResultErr(std::string_view label, const Status& outcome) {
  if (outcome) return;
  TLOG_ERROR("{} 更新hook结果失败,原因为： {}", label, outcome.error().what());
}

namespace {
thread_local std::string t_last_verdict;
}  // namespace

std::string TakeLastVerdict() { return std::exchange(t_last_verdict, std::string()); }

void WriteHookResult(Db& db, const HookParam& param, std::string_view check_name, const HookResultMap& result) {
  // The verdict is remembered before the write, so it is available even when the write fails.
  for (const auto& [key, value] : result) {
    if (key == "hook_result") t_last_verdict = value;
  }
  const Status written =
      param.Claim ? UpdateHookResultById(db, *param.Claim, result) : UpdateHookResultById(db, param.Id, result);
  CheckUpdateHookResultErr(check_name, written);
}

// Replacing in place keeps the entry's position; a new key goes to the end.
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
