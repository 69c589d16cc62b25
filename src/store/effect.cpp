/*
 * Saves a package's effect list by looking up its key, then inserting a row or updating the one
 * found.
 */
#include "store/effect.h"

#include <nlohmann/json.hpp>

#include "store/sql.h"

namespace trel {

// An empty list is stored as the JSON text [], not as NULL.
Status InsertEffect(Db& db, const EffectList& record) {
  const std::string list = nlohmann::json(record.EffectList).dump();
  return RunSql(db, [&](Sql& sql) {
    // With duplicate rows the lowest id wins, so repeated calls keep updating the same row.
    const std::string find =
        "SELECT id FROM trel_effectlist WHERE xflow_id = $1 AND build_package = $2 AND tag = $3 AND arch = $4 "
        "ORDER BY id LIMIT 1";
    pqxx::result found = sql.Exec(find, record.XflowId, record.BuildPackage, record.Tag, record.Arch);
    if (found.empty()) {
      sql.ReportNotFound(find);
      sql.Exec(
          "INSERT INTO trel_effectlist (xflow_id, build_package, tag, tag_action, arch, effect_list, create_time, "
          "update_time) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW())",
          record.XflowId, record.BuildPackage, record.Tag, record.TagAction, record.Arch, list);
    } else {
      // Duplicates of the key stay unchanged, and tag_action keeps its inserted value.
      sql.Exec("UPDATE trel_effectlist SET effect_list = $1, update_time = NOW() WHERE id = $2", list,
               found[0][0].as<int64_t>());
    }
  });
}

}  // namespace trel
