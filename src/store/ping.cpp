/*
 * Sends a constant query through RunSql, drops the value and passes on only the error.
 */
#include "store/ping.h"

#include "store/sql.h"

namespace trel {

Status PingDb(Db& db) {
  Result<int64_t> one = RunSql(db, [](Sql& sql) { return sql.Exec("SELECT 1")[0][0].as<int64_t>(); });
  if (!one) return Fail(one.error());
  return Ok();
}

}  // namespace trel
