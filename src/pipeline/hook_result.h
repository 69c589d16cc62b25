#pragma once
// A check's outcome: the hook result map a check run ends with, which the
// dispatch writes to the run's row in one update, and the common log line for
// a failed write.
//
// Keys of the map: "status" ("closed" or "failed"), "hook_result" (the
// verdict), "hook_details" (free text, may be left out) and "hook_msg" (the
// install test only). HookResultMap itself is declared with the queries.

#include <optional>
#include <string_view>

#include "core/error.h"
#include "pipeline/hook_param.h"
#include "store/hook_task_list.h"

namespace trel {

class Db;

// Verdicts.
inline constexpr const char* kVerdictPassed = "通过";
inline constexpr const char* kVerdictNotPassed = "未通过";
inline constexpr const char* kVerdictExecFailed = "执行失败";

// Logs "<label> 更新hook结果失败,原因为： <error>" at error level when the write
// failed; nothing otherwise. Nothing is retried.
void CheckUpdateHookResultErr(std::string_view label, const Status& outcome);

// What one check run ends with: the map to write to its row, or none (the
// row is left as it is: running, until the time-out cancels it).
using CheckResult = std::optional<HookResultMap>;

// Writes `result` to the row param.Id and reports a failed write under
// `check_name`. With the run's claim (param.Claim) the result lands only while
// the run still holds the row; without one, only while the row is running. A
// late result is logged and dropped by the store (store/hook_task.h).
void WriteHookResult(Db& db, const HookParam& param, std::string_view check_name, const HookResultMap& result);

// The value of `key` in the map ("" when it has none).
std::string HookResultValue(const HookResultMap& result, std::string_view key);
// The verdict ("hook_result") a run ends with; "" when it ends with none.
std::string VerdictOf(const CheckResult& result);

// Sets `key` in the map, replacing an entry already there.
void SetHookResult(HookResultMap& result, std::string_view key, std::string_view value);

}  // namespace trel
