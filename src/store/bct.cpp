/*
 * Looks up the lowest id in trel_bct for a package and product; a miss is reported but still
 * succeeds with 0, so callers test for 0 separately from the error.
 */
#include "store/bct.h"

#include "store/sql.h"

namespace trel {

Result<int64_t> CheckTrelBctByNameAndProductId(Db& db, std::string_view package_name, int64_t product_id) {
  return RunSql(db, [&](Sql& sql) -> int64_t {
    const std::string query =
        "SELECT id FROM trel_bct WHERE package_name = $1 AND product_id = $2 ORDER BY id LIMIT 1";
    pqxx::result r = sql.Exec(query, std::string(package_name), product_id);
    if (r.empty()) {
      sql.ReportNotFound(query);
      return 0;
    }
    return r[0][0].as<int64_t>();
  });
}

}  // namespace trel
