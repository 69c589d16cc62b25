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
#include "store/db.h"

namespace trel {

// A check ready to run on one parameter record. It records its own outcome in
// the row and never throws (its recovery wrapper catches what it did not).
using CheckFn = std::function<void(const HookParam&)>;
// The check a hook_id names, or nullptr.
using CheckLookup = std::function<const CheckFn*(std::string_view hook_id)>;

// Prints "start task: <id>" to standard output, builds the HookParam, marks
// the row running, runs the named check on this thread and waits for it.
// Returns "not found <hook_id> hook method" when the hook_id names no check
// (the row stays running), else the outcome of the running write.
Status deliverSingleTask(Db& db, const CheckLookup& lookup, const Task& task);

}  // namespace trel
