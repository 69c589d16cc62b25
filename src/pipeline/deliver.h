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
#include "pipeline/task.h"
#include "pipeline/task_system.h"
#include "store/db.h"

namespace trel {

// A check ready to run on one parameter record. It records its own outcome in
// the row and never throws (its recovery wrapper catches what it did not).
using CheckFn = std::function<void(const HookParam&)>;
// The check a hook_id names, or nullptr.
using CheckLookup = std::function<const CheckFn*(std::string_view hook_id)>;

// Claims the row (ready -> running, one conditional statement). A row that
// is no longer ready (another run claimed it, or it moved on) is skipped:
// nothing is printed, run or written. Otherwise prints "start task: <id>" to
// standard output, builds the HookParam carrying the claim, runs the named
// check on this thread and waits for it; the check's result lands only while
// this run still holds the row.
// Errors: a failed claim (logged as "UpdateHookStatusRunning 更新hook结果失败,
// 原因为： ..."; the check is not run and the row stays ready for the next
// feeder run), or "not found <hook_id> hook method" when the hook_id names no
// check (the row stays running until the time-out cancels it).
Result<StepTwoOutcome> deliverSingleTask(Db& db, const CheckLookup& lookup, const Task& task);

}  // namespace trel
