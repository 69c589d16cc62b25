#pragma once
// The reads behind the web page: the verdicts of the last day by check, the
// newest rows that did not pass, and every row of one workflow with its
// times. Each is one statement; the first two are served by the partial
// indexes of db/migrations/002_overview.sql (without them they are the same
// statements, only slower).

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// Rows with a verdict (closed, failed or canceled with a hook_result) of one
// check and one verdict text, written within the last hour and day.
struct VerdictCount {
  std::string hook_id;
  std::string hook_result;
  int64_t last_hour = 0;
  int64_t last_day = 0;
};
Result<std::vector<VerdictCount>> GetVerdictCountsOfLastDay(Db& db);

// A finished row whose verdict is not "通过", for the overview's list.
struct NotPassedRow {
  int64_t id = 0;
  int64_t xflow_id = 0;
  std::string xflow_type, srpm_name, hook_id, status, hook_result;
  std::string details_head;  // the first characters of hook_details
  std::string update_time;   // ISO 8601, UTC
  double age_seconds = 0;    // since update_time, by the database's clock
};
// The newest `limit` such rows, newest first.
Result<std::vector<NotPassedRow>> GetRecentNotPassedRows(Db& db, int limit);
// How many characters of hook_details NotPassedRow carries.
inline constexpr int kDetailsHeadChars = 200;

// A row of one workflow with the times the page shows.
struct WorkflowRow {
  int64_t id = 0;
  std::string xflow_type, srpm_name, hook_id, status, hook_result, hook_details;
  std::string create_time, update_time;  // ISO 8601, UTC ("" when NULL)
  // Seconds by the database's clock: running rows since their claim (the
  // claim moves update_time), waiting rows since creation, finished rows
  // from creation to their last write.
  double elapsed_seconds = 0;
};
// The rows of the workflow in id order, at most `limit`.
Result<std::vector<WorkflowRow>> GetWorkflowRows(Db& db, int64_t xflow_id, int limit);

}  // namespace trel
