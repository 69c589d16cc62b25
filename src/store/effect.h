#pragma once
// The packages affected by adding or removing a package under a tag,
// trel_effectlist.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct EffectList {
  int64_t Id = 0;
  int64_t XflowId = 0;
  std::string BuildPackage;  // NVR of the package being stored
  std::string Tag;
  std::string TagAction;
  std::string Arch;
  std::vector<std::string> EffectList;  // JSON list column
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};

  static const char* TableName() { return "trel_effectlist"; }
};

// Insert-or-update by (xflow_id, build_package, tag, arch): a new row with all
// fields (times now), or the first such row's effect_list (and update_time)
// replaced. Not atomic: two concurrent calls for the same key may both insert.
Status InsertEffect(Db& db, const EffectList& record);

}  // namespace trel
