/*
 * Turns a one-row lookup by exact package name in trel_black_list into true or false; a miss is
 * reported, yet is not an error.
 */
#include "store/black_package.h"

#include "store/sql.h"

namespace trel {

Result<bool> IsExitBlack(Db& db, std::string_view package_name) {
  return RunSql(db, [&](Sql& sql) {
    const std::string query = "SELECT id FROM trel_black_list WHERE package_name = $1 ORDER BY id LIMIT 1";
    pqxx::result r = sql.Exec(query, std::string(package_name));
    if (r.empty()) sql.ReportNotFound(query);
    return !r.empty();
  });
}

}  // namespace trel
