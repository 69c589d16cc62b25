#pragma once
// Reads of the workflow system's tables trel_xflow and trel_stocklist.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// The commit_type of the workflow in trel_stocklist (the last row read when
// several); 0 when there is none. A failed read prints its error text as one
// line to standard output and returns the error (the licence check then
// reads 0: `.value_or(0)`).
Result<int64_t> GetCommitTypeByXflowId(Db& db, int64_t xflow_id);

struct XflowUserAndType {
  int64_t UserId = 0;
  std::string Type;
};

// user_id and type of the workflow in trel_xflow; the statement is printed to
// standard output with its duration and row count. A missing row reads as
// {0, ""} and a NULL column as 0 or "" (the caller then gives the normal
// priority). A failed read writes the error to standard error, prefixed with
// the local date and time, and returns it.
Result<XflowUserAndType> GetUserIdAndTypeByXflowId(Db& db, int64_t xflow_id);

}  // namespace trel
