#pragma once
// The brief view of a workflow's hook task rows: only the columns the query
// route answers with, read without the rest of each row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

struct HookTaskBrief {
  std::optional<int64_t> Id;
  int64_t XflowId = 0;
  std::string XflowType;
  std::string Status;
  std::string HookId;
  std::string HookResult;
  std::string HookDetails;
  std::string SrpmName;
};

// Every row whose xflow_id is `xflow_id` (passed as text: the database
// converts it and refuses what is no number), in id order. A failure is
// logged with its detail.
Result<std::vector<HookTaskBrief>> GetHookTaskBriefsByXflowId(Db& db, std::string_view xflow_id);

// The statement it runs, $1 the workflow id (for benchmarks).
const std::string& HookTaskBriefQuery();

}  // namespace trel
