#pragma once
// Which workflow working directories may go after a time-out.

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// The workflows (xflow_id, ascending) that have a row the time-out cancelled
// (status canceled, hook_result "超时") within `window`, and no row left in
// open, unzip, ready or running: their hook directories are no longer worked
// on. Asked at every time-out run, so a directory goes at the first run after
// its workflow's last row finished, also when that happened after the run
// that cancelled the row. Nothing is logged.
Result<std::vector<int64_t>> GetIdleTimedOutXflowIds(Db& db, std::chrono::hours window);

}  // namespace trel
