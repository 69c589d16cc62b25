#pragma once
// Which workflow working directories may go after a time-out.

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// The distinct workflow numbers (xflow_id) of the rows `ids` whose workflow
// has no row left in open, unzip, ready or running: their hook directories
// are no longer worked on. Nothing is logged.
Result<std::vector<int64_t>> GetIdleXflowIdsOfTasks(Db& db, const std::vector<int64_t>& ids);

}  // namespace trel
