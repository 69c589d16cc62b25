/*
 * Looks up hub addresses and the build task recorded for a workflow's package, with read failures
 * passed back in the Result.
 */
#include "store/koji.h"

#include "store/sql.h"

namespace trel {

Result<std::vector<std::string>> GetKojiAddrList(Db& db, std::string_view excluded_addr) {
  return RunSql(db, [&](Sql& sql) {
    std::vector<std::string> addrs;
    for (const auto& r : sql.Exec("SELECT addr FROM trel_koji_platform WHERE addr != $1", std::string(excluded_addr))) {
      addrs.push_back(TextOf(r[0]));
    }
    return addrs;
  });
}

Result<std::string> GetkojiByXflowIdAndKojiIpAndSrpmName(Db& db, int64_t xflow_id, std::string_view ip,
                                                 std::string_view src_name) {
  return RunSql(db, [&](Sql& sql) {
    pqxx::result all = sql.Exec("SELECT id FROM trel_kojilist WHERE xflow_id = $1 AND ip = $2 AND src_name = $3",
                                xflow_id, std::string(ip), std::string(src_name));
    // Counts rows of every type, so a lone "task" row still gives "".
    if (all.size() < 2) return std::string();
    pqxx::result tasks = sql.Exec(
        "SELECT task_id FROM trel_kojilist WHERE xflow_id = $1 AND ip = $2 AND src_name = $3 AND type = $4 "
        "ORDER BY id",
        xflow_id, std::string(ip), std::string(src_name), std::string("task"));
    // Ordering by id makes the last row the one with the highest id: of "task" rows 5 and 9, the
    // task_id of row 9 is returned.
    return tasks.empty() ? std::string() : TextOf(tasks[tasks.size() - 1][0]);
  });
}

}  // namespace trel
