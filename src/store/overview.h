#pragma once
// The reads behind the web page: the verdicts by check and time, the newest
// rows that did not pass, and every row of one workflow with its times. Each
// is one statement; the verdict reads and the list are served by the partial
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
// The counts of the hour and the day before `now` (Unix seconds), read in
// one go: the cost grows with the day's verdicts. The overview keeps the
// day in slots instead (api/verdict_window.h); this is its measure.
Result<std::vector<VerdictCount>> GetVerdictCountsOfLastDay(Db& db, double now);

// Verdicts of one check and text written within one slot of time: slot k
// is [k * slot_seconds, (k + 1) * slot_seconds) in Unix seconds.
struct SlotCount {
  int64_t slot = 0;
  std::string hook_id;
  std::string hook_result;
  int64_t count = 0;
};
// The counts of every slot in [first, end).
Result<std::vector<SlotCount>> GetVerdictCountsBySlot(Db& db, int64_t first, int64_t end, int slot_seconds);

// Unix seconds bounding the ranges of GetVerdictCountsInRanges.
struct VerdictRanges {
  double day_start = 0, day_edge = 0;    // the day's first, partial slot
  double hour_start = 0, hour_edge = 0;  // the hour's first, partial slot
  double recent = 0, now = 0;            // the slots not yet settled, up to now
};
// The verdicts of the three ranges in one statement: `last_hour` counts the
// rows from hour_start on (the hour's partial slot and the recent range),
// `last_day` those of the day's partial slot and the recent range.
Result<std::vector<VerdictCount>> GetVerdictCountsInRanges(Db& db, const VerdictRanges& ranges);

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
