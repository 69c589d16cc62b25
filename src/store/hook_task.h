#pragma once
// Every query on the hook task table. Each returns a Result and logs its own
// failure (see the .cpp) with the texts the callers rely on:
//   reads: "获取信息失败"; group status updates: "更新 <status> 字段失败 ";
//   result writes: "更新 <id> 的hook结果失败"; the others the database error.
// A caller that wants "empty on failure" says so where it calls
// (`.value_or(...)`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/hook_task_list.h"

namespace trel {

Result<std::vector<HookTaskList>> GetStatusIsOpen(Db& db);
// The statement GetStatusIsOpen runs (for query plans and benchmarks).
const std::string& OpenRowsQuery();
Result<std::vector<HookTaskList>> GetStatusIsReady(Db& db);
Status UpdateStatusByXflowIdAndPackageName(Db& db, int64_t xflow_id, std::string_view status,
                                           std::string_view package_name);
Status UpdateStatusByXflowIdAndBranch(Db& db, int64_t xflow_id, std::string_view status, std::string_view branch);
Status UpdateHookStatusRunning(Db& db, int64_t id);
// Only columns of the table may be named (id and the two times excepted); an
// unknown name fails the write before anything reaches the database. When a
// name comes twice the later value counts. update_time is always set.
Status UpdateHookResultById(Db& db, int64_t id, const HookResultMap& columns);
Result<std::vector<int64_t>> UpdateTimeOutHookTask(Db& db);
Result<std::vector<int64_t>> SelectRunningTask(Db& db);
Result<std::vector<int64_t>> SelectUnzipTask(Db& db);
Status UpdateStatusByIds(Db& db, const std::vector<int64_t>& ids, std::string_view status);
Result<std::vector<HookTaskList>> GetHookTaskListByXflowId(Db& db, std::string_view xflow_id);
// The new row's id; a failure is logged in line form.
Result<int64_t> InsertHookTask(Db& db, const HookTaskList& row);

// The koji_addr recorded on a HookCompatibilityCheck row of a "stock"
// workflow row for the same workflow and package whose address contains
// `addr_part` (a literal substring: % and _ in it match only themselves), or
// "" when the package has fewer than two compatibility rows or none matches.
Result<std::string> GetStockTagBuildTask(Db& db, int64_t xflow_id, std::string_view srpm_name,
                                         std::string_view addr_part);

}  // namespace trel
