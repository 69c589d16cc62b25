/*
 * Finds workflows with a recently timed-out row and no unfinished rows, in a single query.
 */
#include "store/hook_workdir.h"

#include "store/sql.h"

namespace trel {

// NOT EXISTS looks at the whole workflow: with one row timed out and another still running, it is
// held back until the second finishes. Row age is measured by the database clock.
Result<std::vector<int64_t>> GetIdleTimedOutXflowIds(Db& db, std::chrono::hours window) {
  return RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(
        "SELECT DISTINCT t.xflow_id FROM trel_hook_task_list t "
        "WHERE t.status = 'canceled' AND t.hook_result = $1 AND t.update_time > NOW() - make_interval(hours => $2) "
        "AND t.xflow_id IS NOT NULL AND NOT EXISTS ("
        "SELECT 1 FROM trel_hook_task_list u WHERE u.xflow_id = t.xflow_id "
        "AND u.status IN ('open', 'unzip', 'ready', 'running')) ORDER BY t.xflow_id",
        std::string("超时"), static_cast<int64_t>(window.count()));
    std::vector<int64_t> out;
    for (const auto& row : r) out.push_back(row[0].as<int64_t>());
    return out;
  });
}

}  // namespace trel
