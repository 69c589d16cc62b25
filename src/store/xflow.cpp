/*
 * Looks up workflow rows by id through RunSql, turning a missing row or a NULL column into a zero
 * value instead of an error. When a read fails, the functions write the error text themselves,
 * besides any statement report from Sql, and still return the error for the caller to handle.
 */
#include "store/xflow.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "store/sql.h"

namespace trel {

Result<int64_t> GetCommitTypeByXflowId(Db& db, int64_t xflow_id) {
  auto commit_type = RunSql(db, [&](Sql& sql) -> int64_t {
    pqxx::result r = sql.Exec("SELECT commit_type FROM trel_stocklist WHERE xflow_id = $1 ORDER BY id", xflow_id);
    // With rows holding 1 and then 3, the result is 3. The empty test must come first, since
    // size() - 1 has no valid row to name in an empty result.
    return r.empty() ? 0 : IntOf(r[r.size() - 1][0]);
  });
  if (!commit_type) {
    const std::string line = commit_type.error().what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return commit_type;
}

Result<XflowUserAndType> GetUserIdAndTypeByXflowId(Db& db, int64_t xflow_id) {
  auto got = RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.ExecTraced("SELECT user_id, type FROM trel_xflow WHERE id = $1 LIMIT 1", xflow_id);
    XflowUserAndType out;
    if (!r.empty()) {
      out.UserId = IntOf(r[0][0]);
      out.Type = TextOf(r[0][1]);
    }
    return out;
  });
  if (!got) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    const std::string line = fmt::format("{} {}\n", stamp, got.error().what());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return got;
}

}  // namespace trel
