#pragma once
// Step two of the pipeline: run the check a ready row names.
//
// The checks live in a layer above this one, so the dispatch does not know
// them: the caller hands it a lookup from a hook_id to a check already bound to
// its context and recovery wrapper (the check table of the checks layer,
// checks/check_table.h). The lookup is exact and case-sensitive, and only the
// checks of the table can be named.

#include <functional>
#include <string_view>

#include "core/error.h"
#include "pipeline/hook_param.h"
#include "pipeline/hook_result.h"
#include "pipeline/task.h"
#include "pipeline/task_system.h"
#include "store/db.h"

namespace trel {

// A check ready to run on one parameter record: it returns what the run ends
// with (the dispatch writes it to the row) and never throws (its recovery
// wrapper catches what it did not).
using CheckFn = std::function<CheckResult(const HookParam&)>;
// The check a hook_id names, or nullptr.
using CheckLookup = std::function<const CheckFn*(std::string_view hook_id)>;

// Claims the row (ready -> running, one conditional statement). A row that
// is no longer ready (another run claimed it, or it moved on) is skipped:
// nothing is printed, run or written. Otherwise prints "start task: <id>" to
// standard output, builds the HookParam carrying the claim, runs the named
// check on this thread and waits for it, then writes the result the check
// ended with (if any) through the claim: it lands only while this run still
// holds the row, a late one is logged and dropped (store/hook_task.h); a
// failed write is logged under the check's name.
// Errors: a failed claim (logged as "UpdateHookStatusRunning 更新hook结果失败,
// 原因为： ..."; the check is not run and the row stays ready for the next
// feeder run), or "not found <hook_id> hook method" when the hook_id names no
// check (the row is ended at once: failed / 执行失败, "no such check: <id>").
Result<StepTwoOutcome> deliverSingleTask(Db& db, const CheckLookup& lookup, const Task& task);

}  // namespace trel
