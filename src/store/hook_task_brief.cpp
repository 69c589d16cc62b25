/*
 * Reads a workflow's rows through one fixed prepared statement and copies each into a brief struct
 * by column position, handing any failure back to the caller after logging it.
 */
#include "store/hook_task_brief.h"

#include "core/logger.h"
#include "store/sql.h"

namespace trel {

const std::string& HookTaskBriefQuery() {
  // The order of the select list is fixed by the reader below, which takes columns by index:
  // hook_details, seventh here, is r[6].
  static const std::string query =
      "SELECT id, xflow_id, xflow_type, status, hook_id, hook_result, hook_details, srpm_name "
      "FROM trel_hook_task_list WHERE xflow_id = $1 ORDER BY id";
  return query;
}

Result<std::vector<HookTaskBrief>> GetHookTaskBriefsByXflowId(Db& db, std::string_view xflow_id) {
  auto rows = RunSql(db, [&](Sql& sql) {
    const pqxx::result result = sql.ExecPrepared("hook_task_briefs", HookTaskBriefQuery(), std::string(xflow_id));
    // One element per row up front, so out[i] exists; an unknown workflow gives an empty vector,
    // not an error.
    std::vector<HookTaskBrief> out(result.size());
    for (pqxx::result::size_type i = 0; i < result.size(); ++i) {
      const pqxx::row r = result[i];
      HookTaskBrief& b = out[i];
      if (!r[0].is_null()) b.Id = r[0].as<int64_t>();
      b.XflowId = IntOf(r[1]);
      b.XflowType = TextOf(r[2]);
      b.Status = TextOf(r[3]);
      b.HookId = TextOf(r[4]);
      b.HookResult = TextOf(r[5]);
      b.HookDetails = TextOf(r[6]);
      b.SrpmName = TextOf(r[7]);
    }
    return out;
  });
  if (!rows) TLOG_ERROR("{}", Plain("GetHookById error,reason:", rows.error()));
  return rows;
}

}  // namespace trel
